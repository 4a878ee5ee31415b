"""Modules used while factors are computed: the market-data feed and the factor loader."""
