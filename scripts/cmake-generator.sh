# Sourced by the build scripts: cmake_generator DIR prints the generator
# arguments for a new build folder: Ninja where it is installed (it starts the
# next compile as soon as one ends and checks the tree faster than make). A
# folder configured before keeps the generator it was made with.
cmake_generator() {
  if [ ! -f "$1/CMakeCache.txt" ] && command -v ninja >/dev/null 2>&1; then
    echo "-G Ninja"
  fi
}
