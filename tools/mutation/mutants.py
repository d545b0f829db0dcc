"""The mutants of one run, each a fault a developer could plausibly make: (id, preset, file, the
text it replaces (found exactly once in the file, else the mutant is "not applied"), the text put
in its place, the narrow tests as a ctest regex)."""

# The documents that tools/messages.py write makes: a documents mutant is written out first.
DOCUMENTS = ["README.md", "docs/messages.md", "resources/man/scanfw.1", "resources/man/zh_TW/scanfw.1"]


def is_docs(path):
    return path in ("tools/messages.py", "resources/messages.tsv")


UR = "src/platform/linux/usb/usb_rules.cpp"
CR = "src/platform/linux/posix/console_rules.cpp"
PR = "src/platform/linux/posix/process_rules.cpp"
CK = "src/platform/linux/posix/clock.cpp"
CO = "src/platform/linux/posix/console.cpp"
RE = "src/platform/linux/run_end/run_end.cpp"
SL = "src/platform/linux/stderr_lines.cpp"
SC = "src/platform/linux/usb/scanner.cpp"
SS = "src/platform/linux/gnu/stdout_stream.cpp"
LX = "linux_machine|linux\\.|umockdev"

RD = "tools/capture/read.cpp"
CV = "tools/capture/convert.cpp"
SN = "tools/capture/scenario.cpp"
MN = "tools/capture/main.cpp"
CAP = "capture\\."

MR = "tools/make_release.py"
SG = "tools/sign_exe.py"
RL = "cmake/Release.cmake"
VR = "cmake/VersionResource.cmake"
ST = "cmake/ScanfwSettings.cmake"
WE = "cmake/WindowsExe.cmake"
REL = "release|pe_resources"

MS = "tools/messages.py"
DOC = "docs\\."

MUTANTS = [
    # ---- The Linux program -----------------------------------------------------------------
    ("L01", "linux", UR, "if (listed[i].deviceClass != kClassHub) order", "if (listed[i].deviceClass != 0x00) order", LX),
    ("L02", "linux", UR, "return listed[a].bus < listed[b].bus;", "return listed[a].bus > listed[b].bus;", LX),
    ("L03", "linux", UR, "return listed[a].address < listed[b].address;", "return listed[a].address > listed[b].address;", LX),
    ("L04", "linux", UR, "order.resize(kDevicesTried);", "order.resize(kDevicesTried - 1);", LX),
    ("L05", "linux", UR, "s.interfaceClass != kClassVendorSpecific && s.interfaceClass != kClassStillImage", "s.interfaceClass != kClassVendorSpecific", LX),
    ("L06", "linux", UR, "if ((e.attributes & kTransferTypeMask) != kBulk) continue;", "if ((e.attributes & kTransferTypeMask) == 0) continue;", LX),
    ("L07", "linux", UR, "if (!haveIn) c.bulkIn = e.address;", "c.bulkIn = e.address;", LX),
    ("L08", "linux", UR, "c.bulkOutPacket = static_cast<uint16_t>(e.maxPacketSize & kPacketSizeMask);", "c.bulkOutPacket = static_cast<uint16_t>(e.maxPacketSize);", LX),
    ("L09", "linux", UR, "c.alternate = s.alternate;", "c.alternate = 0;", LX),
    ("L10", "linux", UR, "return kImagePieceBytes / packetSize * packetSize;", "return kImagePieceBytes;", LX),
    ("L11", "linux", UR, "return length / pieceLength + (length % pieceLength != 0 ? 1 : 0);", "return length / pieceLength;", LX),
    ("L12", "linux", UR, "return static_cast<uint64_t>(ImagePieces(length, pieceLength)) * kImagePieceTimeoutMs;", "return static_cast<uint64_t>(length / pieceLength) * kImagePieceTimeoutMs;", LX),
    ("L13", "linux", UR, "bool StepWrites(TransferStep step) { return step != TransferStep::kReply; }", "bool StepWrites(TransferStep step) { return step == TransferStep::kCommand; }", LX),
    ("L14", "linux", UR, "    case LIBUSB_TRANSFER_TIMED_OUT:\n      return LIBUSB_ERROR_TIMEOUT;\n", "", LX),
    ("L15", "linux", UR, "    case LIBUSB_TRANSFER_STALL:\n      return LIBUSB_ERROR_PIPE;\n", "", LX),
    ("L16", "linux", UR, "    case LIBUSB_TRANSFER_NO_DEVICE:\n      return LIBUSB_ERROR_NO_DEVICE;\n", "", LX),
    ("L17", "linux", UR, "static_cast<uint32_t>(moved) == requested ?", "static_cast<uint32_t>(moved) <= requested ?", LX),
    ("L18", "linux", UR, "return StepWrites(step) ? kMsgWriteError : kMsgReadError;", "return StepWrites(step) ? kMsgReadError : kMsgWriteError;", LX),
    ("L19", "linux", CR, "if (v != nullptr && v[0] != '\\0') return v;", "if (v != nullptr) return v;", LX),
    ("L20", "linux", CR, "locale.substr(0, locale.find_first_of(\".@\"));", "locale.substr(0, locale.find('.'));", LX),
    ("L21", "linux", CR, "at == std::string::npos ? std::string::npos : at - dot - 1", "at == std::string::npos ? std::string::npos : at - dot", LX),
    ("L22", "linux", CR, "if (locale.empty() || locale == \"C\" || locale == \"POSIX\")", "if (locale.empty() || locale == \"C\")", LX),
    ("L23", "linux", CR, "return IsTaiwanChinese(locale) ? \"BIG5\" : \"ANSI_X3.4-1968\";", "return IsTaiwanChinese(locale) ? \"UTF-8\" : \"ANSI_X3.4-1968\";", LX),
    ("L24", "linux", CR, "if (key == \"cp950\") key = \"big5\";", "", LX),
    ("L25", "linux", CR, "== static_cast<size_t>(-1) || inLeft != 0) {", "== static_cast<size_t>(-1)) {", LX),
    ("L26", "linux", CR, "FirstSet({lcAll, lcMessages, lang});", "FirstSet({lcMessages, lcAll, lang});", LX),
    ("L27", "linux", CR, "FirstSet({lcAll, lcCtype, lang});", "FirstSet({lcAll, lcMessages, lang});", LX),
    ("L28", "linux", CR, "    out->push_back('?');\n", "", LX),
    ("L29", "linux", CR, "pending_.erase(0, pending_.size() - inLeft);", "pending_.clear();", LX),
    ("L30", "linux", PR, "static_cast<uint64_t>(now.tv_nsec) / 1000000u;", "static_cast<uint64_t>(now.tv_nsec) / 1000u;", LX),
    ("L31", "linux", PR, "return {SIGINT, SIGQUIT, SIGTERM, SIGHUP};", "return {SIGINT, SIGQUIT, SIGTERM};", LX),
    ("L32", "linux", PR, "if (!ignoredAtStart(s)) taken.push_back(s);", "taken.push_back(s);", LX),
    ("L33", "linux", PR, "if (deadline.tv_nsec >= 1000000000L) {", "if (deadline.tv_nsec > 1000000000L) {", LX),
    ("L34", "linux", CK, "while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {\n  }", "clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);", LX),
    ("L35", "linux", CO, "    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {", "    if (false) {", LX),
    ("L36", "linux", CO, "if (converter.Pending() == 0 && converted.find('?') == std::string::npos) line = converted;", "if (converter.Pending() == 0) line = converted;", LX),
    ("L37", "linux", CO, "    } else if (SameCodeset(g_console.codeset, \"UTF-8\")) {\n      line = chinese;\n    }", "    }", LX),
    ("L38", "linux", CO, "void ReportProblem(const ProblemLine& problem) {\n  if (g_silenced.load()) return;", "void ReportProblem(const ProblemLine& problem) {", LX),
    ("L39", "linux", RE, "return sigaction(s, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;", "return sigaction(s, nullptr, &current) == 0 && current.sa_handler != SIG_DFL;", LX),
    ("L40", "linux", RE, "  raise(signal);\n", "", LX),
    ("L41", "linux", RE, "  atexit(lnx::EndOfRun);\n", "", LX),
    ("L42", "linux", RE, "  GiveBackScanner(false);\n  // End as", "  GiveBackScanner(true);\n  // End as", LX),
    ("L43", "linux", SL, "Place(\"bus %03u device %03u\", bus, address) +\n              \"): run", "Place(\"bus %u device %u\", bus, address) +\n              \"): run", LX),
    ("L44", "linux", SL, "snprintf(ep, sizeof ep, \"0x%02x\", endpoint);", "snprintf(ep, sizeof ep, \"0x%x\", endpoint);", LX),
    ("L45", "linux", SC, "!= LIBUSB_SUCCESS || !IsTarget(desc)) continue;", "!= LIBUSB_SUCCESS) continue;", LX),
    ("L46", "linux", SC, "ReportProblem(r == LIBUSB_ERROR_ACCESS ? PermissionDeniedLine(bus, address)", "ReportProblem(r == LIBUSB_ERROR_IO ? PermissionDeniedLine(bus, address)", LX),
    ("L47", "linux", SC, "libusb_error_name(r)));\n      continue;\n    }", "libusb_error_name(r)));\n      break;\n    }", LX),
    ("L48", "linux", SC, "if (libusb_kernel_driver_active(s->handle, number) == 1) {", "if (libusb_kernel_driver_active(s->handle, number) != 0) {", LX),
    ("L49", "linux", SC, "    s->detached = true;\n", "", LX),
    ("L50", "linux", SC, "ReportProblem(r == LIBUSB_ERROR_BUSY ? ScannerBusyLine()", "ReportProblem(r == LIBUSB_ERROR_ACCESS ? ScannerBusyLine()", LX),
    ("L51", "linux", SC, "if (status == LIBUSB_SUCCESS) s->inFlight = transfer;", "(void)0;", LX),
    ("L52", "linux", SC, "moved = transfer->actual_length;", "moved = transfer->length;", LX),
    ("L53", "linux", SC, "  if (status != LIBUSB_SUCCESS) {\n    ReportProblem(TransferFailedLine", "  if (status == LIBUSB_ERROR_PIPE) {\n    ReportProblem(TransferFailedLine", LX),
    ("L54", "linux", SC, "    libusb_release_interface(s.handle, s.iface.number);\n    s.claimed = false;", "    s.claimed = false;", LX),
    ("L55", "linux", SS, "  setvbuf(f, nullptr, _IONBF, 0);\n", "", LX),
    ("L56", "linux", SC, "if (r < 0 && r != LIBUSB_ERROR_INTERRUPTED) libusb_cancel_transfer(transfer);", "if (r < 0) libusb_cancel_transfer(transfer);", LX),
    # ---- The converter -----------------------------------------------------------------------
    ("C01", "native", RD, "if (event != 'S' && event != 'C' && event != 'E')", "if (event != 'S' && event != 'C')", CAP),
    ("C02", "native", RD, "const size_t held = std::min<size_t>(p.dataLength, caplen - at);", "const size_t held = std::min<size_t>(p.length, caplen - at);", CAP),
    ("C03", "native", RD, "  if (header < kBase)\n", "  if (header <= kBase)\n", CAP),
    ("C04", "native", RD, "p.submission = (b[16] & 1) == 0;", "p.submission = (b[16] & 1) != 0;", CAP),
    ("C05", "native", RD, "{-EREMOTEIO, \"EREMOTEIO\", Outcome::kOk},", "{-EREMOTEIO, \"EREMOTEIO\", Outcome::kFailed},", CAP),
    ("C06", "native", RD, "{-ESHUTDOWN, \"ESHUTDOWN\", Outcome::kFailed, \"nodev\"},", "{-ESHUTDOWN, \"ESHUTDOWN\", Outcome::kFailed},", CAP),
    ("C07", "native", RD, "t.moved = p.dataLength != 0 ? p.dataLength : t.status.outcome == Outcome::kOk ? t.asked : 0;", "t.moved = p.dataLength != 0 ? p.dataLength : t.asked;", CAP),
    ("C08", "native", RD, "if (c.linkType != kLinkUsbPcap && why.find(\"bigger than maximum\")", "if (c.linkType == kLinkUsbPcap && why.find(\"bigger than maximum\")", CAP),
    ("C09", "native", CV, "if (t.setup && ((*t.setup)[1] != 6 || (*t.setup)[3] != 1)) continue;", "if (t.setup && (*t.setup)[1] != 6) continue;", CAP),
    ("C10", "native", CV, "if (speakers.size() > 1)", "if (speakers.size() > 2)", CAP),
    ("C11", "native", CV, "shown = usbmon_ && took >= bound - kTickToleranceMs;", "shown = usbmon_ && took >= bound;", CAP),
    ("C12", "native", CV, "if (o == Outcome::kOk && t.moved >= t.asked && imageAsked_ == u_.announcedLength) {", "if (o == Outcome::kOk && imageAsked_ == u_.announcedLength) {", CAP),
    ("C13", "native", CV, "if (t.status.outcome != Outcome::kOk || t.moved < t.asked || imageAsked_ == u_.announcedLength)", "if (t.status.outcome != Outcome::kOk || imageAsked_ == u_.announcedLength)", CAP),
    ("C14", "native", CV, "    if (length == 0) throw Refusal(At(t) + \": FirmwareWrite announces an empty image\");\n", "", CAP),
    ("C15", "native", CV, "const bool stateHeld = o == Outcome::kOk && t.moved >= SCANNER_STATE_OFFSET + 2 &&", "const bool stateHeld = o == Outcome::kOk && t.moved >= SCANNER_STATE_OFFSET + 1 &&", CAP),
    ("C16", "native", CV, "const bool bound = since + static_cast<int64_t>(kBusyPauseMs) >=", "const bool bound = since >=", CAP),
    ("C17", "native", CV, "if (l.submission && l.packet > lastCompletion)", "if (l.submission && l.packet >= lastCompletion + 1 && false)", CAP),
    ("C18", "native", CV, "if (u.held == n && u.received == n && file.size() == n)", "if (u.received == n && file.size() == n)", CAP),
    ("C19", "native", CV, "if (c == Command::kProgress && !firmwareWrite_)", "if (false)", CAP),
    ("C20", "native", SN, "for (const char* column : {\"english\", \"chinese\"}) keyOf", "for (const char* column : {\"english\"}) keyOf", CAP),
    ("C21", "native", MN, "if (!value(&v) || !Number(v, 10, 0xFFFF, &x) || x == 0)", "if (!value(&v) || !Number(v, 10, 0xFFFF, &x))", CAP),
    ("C22", "native", MN, "if (!u.pieces.empty()) imageLine", "imageLine", CAP),
    ("C23", "native", MN, "return *end == 0 && *v <= max &&", "return *v <= max &&", CAP),
    # ---- The release -------------------------------------------------------------------------
    ("R01", "windows-x86", MR, ".replace(\"\\r\\n\", \"\\n\").replace(\"\\n\", \"\\r\\n\")", ".replace(\"\\r\\n\", \"\\n\")", REL),
    ("R02", "windows-x86", MR, "return (\"\\ufeff\" + text", "return (text", REL),
    ("R03", "windows-x86", MR, "info.external_attr = 0o100644 << 16", "info.external_attr = 0o100755 << 16", REL),
    ("R04", "windows-x86", MR, "sums = \"\".join(\"%s  %s\\n\"", "sums = \"\".join(\"%s %s\\n\"", REL),
    ("R05", "windows-x86", MR, "    if leftover:\n", "    if leftover and False:\n", REL),
    ("R06", "windows-x86", MR, "    if test_image:\n", "    if not test_image:\n", REL),
    ("R07", "windows-x86", MR, "    partial = args.out + \".partial\"\n", "    partial = args.out\n", REL),
    ("R08", "windows-x86", SG, "    if os.path.exists(args.out):\n        os.remove(args.out)\n", "", REL),
    ("R09", "windows-x86", SG, "        sign += [\"-time\", epoch]\n", "        pass\n", REL),
    ("R10", "windows-x86", SG, "input=password + b\"\\n\"", "input=password", REL),
    ("R11", "windows-x86", SG, "    if result.returncode != 0:\n        sys.stderr.write(result.stdout.decode(\"utf-8\", \"replace\"))\n        os.remove(unverified)", "    if False:\n        sys.stderr.write(result.stdout.decode(\"utf-8\", \"replace\"))\n        os.remove(unverified)", REL),
    ("R12", "windows-x86", SG, "        verify += [\"-CAfile\", args.ca_file]\n", "        pass\n", REL),
    ("R13", "windows-x86", RL, "  string(APPEND _scanfw_release_name \"-TEST\")\n", "", REL),
    ("R14", "windows-x86", RL, "if(SCANFW_TEST_IMAGE AND NOT SCANFW_ALLOW_TEST_IMAGE)\n  # Owners", "if(FALSE)\n  # Owners", REL),
    ("R15", "windows-x86", RL, "if(DEFINED SCANFW_SIGN_PASSWORD OR DEFINED CACHE{SCANFW_SIGN_PASSWORD})", "if(FALSE)", REL),
    ("R16", "windows-x86", VR, "  set(_flags 0x20) # VS_FF_SPECIALBUILD", "  set(_flags 0x0) # VS_FF_SPECIALBUILD", REL),
    ("R17", "windows-x86", VR, "list(APPEND _parts 0 0 0 0)", "list(APPEND _parts 0 0 0)", REL),
    ("R18", "windows-x86", ST, "string(TOUPPER \"000${SCANFW_TARGET_${_kind}_ID}\" _hex)", "string(TOUPPER \"00${SCANFW_TARGET_${_kind}_ID}\" _hex)", REL),
    ("R19", "windows-x86", ST, "string(REGEX REPLACE \"^0[xX]\" \"\"", "string(REGEX REPLACE \"^0x\" \"\"", REL),
    ("R20", "windows-x86", ST, "  if(_scanfw_size EQUAL 0)\n", "  if(FALSE)\n", REL),
    ("R21", "windows-x86", ST, "  if(_scanfw_named_model AND NOT SCANFW_ALLOW_TEST_IMAGE)", "  if(_scanfw_named_model)", REL),
    ("R22", "windows-x86", WE, " -Wl,--dynamicbase -Wl,--nxcompat", " -Wl,--nxcompat", REL),
    ("R23", "windows-x86", ST, "if(NOT EXISTS \"${SCANFW_IMAGE_FILE}\" OR IS_DIRECTORY \"${SCANFW_IMAGE_FILE}\")", "if(NOT EXISTS \"${SCANFW_IMAGE_FILE}\")", REL),
    # ---- The documents -----------------------------------------------------------------------
    ("D01", "native", MS, "return \"<br>\".join(\"`%s`\" % PLACEHOLDER.sub(r\"\\1\", line).replace(\"|\", \"\\\\|\") for line in lines)", "return \"<br>\".join(\"`%s`\" % PLACEHOLDER.sub(r\"\\1\", line) for line in lines)", DOC),
    ("D02", "native", MS, "chinese = \"the same\" if row.chinese == row.english else md_text(row.chinese, \"chinese\")", "chinese = md_text(row.chinese, \"chinese\")", DOC),
    ("D03", "native", MS, "elif c == \" \" and not quoted and text[i - 1] in \".!?\" and text[i + 1:i + 2].isupper():", "elif c == \" \" and not quoted and text[i - 1] in \".\" and text[i + 1:i + 2].isupper():", DOC),
    ("D04", "native", MS, "        if row.prints_on(\"linux\") and row.stream == stream:", "        if row.stream == stream:", DOC),
    ("D05", "native", MS, "            english[0] = \"（英文：\" + english[0]\n", "", DOC),
    ("D06", "native", MS, "            if printed:\n", "            if True:\n", DOC),
    ("D07", "native", MS, "                     else re.escape(piece).replace(\"\\\\ \", \"[ \\n]\"))", "                     else re.escape(piece))", DOC),
    ("D08", "native", MS, "    return [line.strip() for line in text.split(\"\\n\")]", "    return [line for line in text.split(\"\\n\")]", DOC),
    ("D09", "native", MS, "        elif made(document, rows, language) != document:", "        elif len(made(document, rows, language)) != len(document):", DOC),
    ("D10", "native", MS, "    if len(row.platforms) < len(PLATFORMS) and not row.never:", "    if not row.platforms and not row.never:", DOC),
    ("D11", "native", MS, "            elif not row.prints_on(platform) and found:", "            elif False:", DOC),
    ("D12", "native", MS, "    if row.prints_on(\"linux\") and not (row.when_zh and row.do_zh):", "    if row.prints_on(\"linux\") and not row.when_zh:", DOC),
    # ---- Rewritten so that they build (the first forms left a name unused, which -Werror refuses)
    ("L06b", "linux", UR, "if ((e.attributes & kTransferTypeMask) != kBulk) continue;", "if ((e.attributes & kTransferTypeMask) > kBulk) continue;", LX),
    ("L08b", "linux", UR, "c.bulkOutPacket = static_cast<uint16_t>(e.maxPacketSize & kPacketSizeMask);", "c.bulkOutPacket = static_cast<uint16_t>(e.maxPacketSize & (kPacketSizeMask | 0x1800));", LX),
    ("L27b", "linux", CR, "FirstSet({lcAll, lcCtype, lang});", "FirstSet({lcCtype, lcAll, lang});", LX),
    ("L32b", "linux", PR, "if (!ignoredAtStart(s)) taken.push_back(s);", "if (!ignoredAtStart(s) || s == SIGTERM) taken.push_back(s);", LX),
    ("L41b", "linux", RE, "  atexit(lnx::EndOfRun);\n", "  (void)lnx::EndOfRun;\n", LX),
    ("L45b", "linux", SC, "return d.idVendor == SCANFW_TARGET_VENDOR_ID && d.idProduct == SCANFW_TARGET_PRODUCT_ID;", "return d.idVendor == SCANFW_TARGET_VENDOR_ID;", LX),
]
