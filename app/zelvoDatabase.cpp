#include "zelvoDatabase.h"
