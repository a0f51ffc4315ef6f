// The executable's entry: brings the database up to date, picks the role
// from the command line and runs it in this process.
#pragma once

namespace zf::launcher {

// Returns the process's exit status.
int main(int argc, char** argv);

}  // namespace zf::launcher
