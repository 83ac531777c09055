#pragma once
// Runs a callable and gives the text of the exception of type E it throws, so tests
// can compare whole messages. A call that does not throw E gives a marker text.

#include <exception>
#include <string>

template <class E, class F>
std::string message_of(F&& f) {
  try {
    f();
  } catch (E const& e) {
    return e.what();
  } catch (std::exception const& e) {
    return std::string("<other exception: ") + e.what() + ">";
  }
  return "<no exception>";
}
