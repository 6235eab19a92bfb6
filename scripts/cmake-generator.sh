# Sourced by the build scripts: cmake_generator DIR prints the arguments for a
# new build folder: Ninja where it is installed (it starts the next compile as
# soon as one ends and checks the tree faster than make), and ccache where it
# is installed, so that a lane, another checkout or a branch switched back and
# forth compiles again only what changed. A folder configured before keeps the
# arguments it was made with.
# Paths below the checkout are hashed relative to it, so that clones in other
# folders share the cache; the precompiled test headers need the two
# sloppiness settings to be cached at all.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros}
cmake_generator() {
  [ -f "$1/CMakeCache.txt" ] && return 0
  if command -v ninja >/dev/null 2>&1; then
    echo "-G Ninja"
  fi
  if command -v ccache >/dev/null 2>&1; then
    echo "-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
  fi
}
