// Links QtCore on purpose: the Qt boundary check must refuse it where no Qt is allowed.
#include <QtCore/QString>

int main() { return QString("probe").size() == 5 ? 0 : 1; }
