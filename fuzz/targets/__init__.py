"""Fuzz targets: one module each (see fuzz/driver.py for what a target holds)."""
