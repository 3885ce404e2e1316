"""Image operations for NumPy, CuPy and PyTorch arrays."""
