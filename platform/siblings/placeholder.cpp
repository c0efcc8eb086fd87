// Interface library of a sibling package whose types this project only needs
// as headers: it exists so that the libraries and modules that depend on the
// package can be linked against it, and exports nothing.
