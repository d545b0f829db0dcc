"""The umockdev world: scenario files as the emulator's options, runs under scanfw-umockdev."""
