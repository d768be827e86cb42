#include "app/shell/application/nimbrel_studio_app.h"

int main(int argc, char** argv) { return nimbrel::shell::runNimbrelStudio(argc, argv); }
