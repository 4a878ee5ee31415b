"""A module with no statements: the template namespace of factor source text."""
