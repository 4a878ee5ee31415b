"""Factor analysis: the native analysis module and its Python collaborators."""
