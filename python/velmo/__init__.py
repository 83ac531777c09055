"""velmo: build, map and run quantized models on velmo neural-processor chips.

The native part lives in :mod:`velmo.core`.
"""
