/*
 * Passes the command line on; the launcher's result becomes the exit status.
 */
#include "launcher/zelor_fenwa_app.h"

int main(int argc, char** argv) { return zf::launcher::main(argc, argv); }
