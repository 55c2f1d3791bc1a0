// quibex: the desktop program. Everything happens in qx::shell::run.
#include "app/shell_app.h"

int main(int argc, char** argv) { return qx::shell::run(argc, argv); }
