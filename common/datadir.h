// Where the door finds the files it ships with (themes, screens and help):
// in its own directory first, as a BBS sets a door up by hand, then in the
// installed data directory (share/quibbit beside the program's bin, or the
// one it was built for), so a packaged install needs no copies.
#ifndef QUIBBIT_DATADIR_H
#define QUIBBIT_DATADIR_H

#include <cstddef>

// `relative` ("themes/default.ans", "screens", ...) as it exists: written
// into `out` (size bytes) and returned. When it exists nowhere, or does not
// fit, `relative` itself is returned, so messages name what was looked for.
const char *findDataFile(const char *relative, char *out, std::size_t size);

#endif
