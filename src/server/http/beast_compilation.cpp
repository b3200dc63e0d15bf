// Asio and Beast compiled once for the whole program (separate compilation), so
// that no other file pays their template cost.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
