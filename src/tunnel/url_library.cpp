// Boost.URL's compiled part, built into the program instead of linked as a shared library that
// the loader would map at every start. The library ships this header for exactly that: it is
// included in one unit only (the folder's CMakeLists.txt keeps this file out of the unity build).
#include <boost/url/src.hpp>
