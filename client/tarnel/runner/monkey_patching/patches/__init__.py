"""One module per instrumented library; the patch table loads each when its library
is first imported."""
