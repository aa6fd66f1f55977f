// The program name a tool's usage text shows. A program may be started with
// no arguments at all: argc 0 and a null argv[0] on the unit's kernel (newer
// kernels pass an empty string instead). "%s" must never get a null pointer,
// and an empty name says nothing, so the tool's own name stands in.
#ifndef VOU_TOOLS_PROGNAME_H
#define VOU_TOOLS_PROGNAME_H

static inline const char *Tool_ProgramName(int argc, char *const argv[], const char *pcOwnName)
{
    if (argc < 1 || argv == nullptr || argv[0] == nullptr || argv[0][0] == '\0') {
        return pcOwnName;
    }
    return argv[0];
}

#endif
