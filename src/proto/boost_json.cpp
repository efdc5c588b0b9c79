// The compiled part of Boost.JSON (error categories, number conversion), built into the records
// library for the reader parse_json runs on every inbound frame. Nothing else includes it.
#include <boost/json/src.hpp>
