"""Simulated k3s API server and appliance services used by brevctl's tests."""
