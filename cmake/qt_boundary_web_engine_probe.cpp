// Links Qt WebEngine on purpose: the Qt boundary check must refuse it where only the other Qt
// libraries are allowed.
#include <QtWebEngineCore/QWebEngineUrlScheme>

int main() { return QWebEngineUrlScheme::schemeByName("probe").name().isEmpty() ? 0 : 1; }
