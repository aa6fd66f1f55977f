# Every compile of the build goes through ccache when it is installed (Debian's
# ccache, from scripts/setup.sh); without it the compiler runs as it is.
#
# One cache serves every build tree of every clone on the machine: paths under
# the source folder are hashed relative to it (base_dir) and the working
# folder is not hashed, so a second clone or a package build's copy of the
# tree hits what the first compiled. Debug information then names the folder
# of whichever tree compiled an object first. The cache is bounded in size.
#
# The cache folder is fixed at configure time (CCACHE_DIR, else ccache's own
# default under $HOME): debhelper gives the package builds a HOME of their own,
# which must not become a cache of its own.
option(VOU_CCACHE "Compile through ccache when it is installed" ON)
set(VOU_CCACHE_MAXSIZE "8G" CACHE STRING "Size bound of the compiler cache")

if(VOU_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER AND NOT CMAKE_C_COMPILER_LAUNCHER)
  find_program(VOU_CCACHE_PROGRAM ccache)
  if(VOU_CCACHE_PROGRAM)
    if(DEFINED ENV{CCACHE_DIR})
      set(vou_ccache_dir "$ENV{CCACHE_DIR}")
    else()
      set(vou_ccache_dir "$ENV{HOME}/.cache/ccache")
    endif()
    set(vou_ccache_launcher
        ${CMAKE_COMMAND} -E env
        CCACHE_DIR=${vou_ccache_dir}
        CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}
        CCACHE_NOHASHDIR=1
        CCACHE_MAXSIZE=${VOU_CCACHE_MAXSIZE}
        ${VOU_CCACHE_PROGRAM})
    set(CMAKE_C_COMPILER_LAUNCHER ${vou_ccache_launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${vou_ccache_launcher})
    message(STATUS "Compiler cache: ${VOU_CCACHE_PROGRAM} (${vou_ccache_dir}, at most ${VOU_CCACHE_MAXSIZE})")
  endif()
endif()
