"""The Wine world: prefixes, the emulated still-image driver and its settings, the still-image
service, the console bytes of the exe, whole cases under Wine."""
