#include "uppercaseedit.h"

#include <QValidator>

namespace {

// A validator may rewrite what the operator enters; this one only raises the
// letters, so every input is acceptable.
class UpperCaseValidator : public QValidator {
  public:
    using QValidator::QValidator;
    State validate(QString& input, int& pos) const override
    {
        // A letter may become two (a sharp s): the cursor stays behind what was before it.
        pos = int(input.left(pos).toUpper().size());
        input = input.toUpper();
        return Acceptable;
    }
};

}  // namespace

UpperCaseEdit::UpperCaseEdit(QWidget* parent) : QLineEdit(parent)
{
    setValidator(new UpperCaseValidator(this));
}
