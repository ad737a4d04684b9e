// Boost.JSON has no library for the target; its sources are compiled here,
// once for the whole Windows build.
#include <boost/json/src.hpp>
