/*
 * Defines Node's table descriptor from its name, size and field function.
 */
#include "testkit/nodes.h"

dbTableDescriptor Node::dbDescriptor("Node", nullptr, sizeof(Node), &Node::dbDescribeFields);
