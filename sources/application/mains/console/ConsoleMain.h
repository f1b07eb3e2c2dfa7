#pragma once

namespace KDS {

// The console front end: copies an image file to or from the one connected meter, or tests its drives. Answers the
// exit status: 0 done, 1 failed, 2 more than one meter, 3 nothing to do.
int ConsoleMain(int argc, char** argv);

} // namespace KDS
