#include "uppercaseedit.h"

#include "utf8Text.h"

#include <QValidator>

namespace {

// A validator may rewrite what the operator enters; this one only raises the
// letters, so every input is acceptable.
class UpperCaseValidator : public QValidator {
  public:
    using QValidator::QValidator;
    static QString raised(const QString& text) { return QString::fromStdString(upperText(text.toStdString())); }
    State validate(QString& input, int& pos) const override
    {
        // The rule the web pages follow too (utf8Text.h), so that both sides
        // store the same bytes for the same typed text. A raised letter may
        // take another number of UTF-16 units: the cursor stays behind what
        // was before it.
        pos = int(raised(input.left(pos)).size());
        input = raised(input);
        return Acceptable;
    }
};

}  // namespace

UpperCaseEdit::UpperCaseEdit(QWidget* parent) : QLineEdit(parent)
{
    setValidator(new UpperCaseValidator(this));
}
