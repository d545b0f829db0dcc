"""The kernel world from Python: the guest (guest.py) and the world's runs of a case (world.py)."""
