// A shared library that defines none of the functions the program looks up: built under the
// names of the libraries the program opens at run time and put first on the search path, it
// shows what a run does when such a library is there but unusable.
extern "C" int kavex_stub_library_marker() { return 0; }
