"""The locale names of the languages cases use, by Windows language id: the user language id
Wine derives from the Unix locale name, and the locale the umockdev world gives the Linux
program, so that a case's language means the same in both worlds.
"""

LANG_BY_ID = {
    0x0404: "zh_TW.UTF-8",
    0x0409: "en_US.UTF-8",
    0x0804: "zh_CN.UTF-8",
    0x0C04: "zh_HK.UTF-8",
}
