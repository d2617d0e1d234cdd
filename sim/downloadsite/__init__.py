"""Simulated k3s download site: installer, k3s stand-in, checksums, SELinux package."""
