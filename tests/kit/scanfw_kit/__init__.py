"""The test equipment's Python: what every world shares at the top (the scenario files through
the reader's dump tool, the device log, the scanner's plan text, the protocol's numbers, PE
files, the build tree's facts), and each world's own part below it: `wine` (prefixes, the
emulated driver's settings, the still-image service, whole cases under Wine) and `umockdev`
(the emulator's options and runs). Its path is given once: by the CTest environment of every
Python test (`scanfw_python_test` in cmake/ScanfwSettings.cmake) and, outside CTest, by
scripts/kit-python.
"""
