// Start-up and shut-down of the kit.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <climits>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "BXCom.h"
#include "BXCore.h"
#include "BXInEx.h"
#include "BXInEx2.h"
#include "BXInQue.h"
#include "BXKrnl.h"
#include "BXLog.h"
#include "BXRsv.h"
#include "BXScrn.h"
#include "BXSync.h"

time_t nStartupUnixTime;
uint32_t dwFileBPS;
int16_t nInitialRemaining;
uint32_t dwForcedBPS = 1;
int32_t nForcedPort = -1;
uint16_t wBXNodeNumber = 0xFFFF;
uint16_t wPreSetInfo;
bool bParsedCmdLine;
bool bPromptForUserName;
bool bUserEightBit;
bool bTelnetSocket;
bool bBXExitRequestedDuringInitialization;
int nBXPendingExitErrorLevel;
bool bBXPendingExitTermCall;
uint8_t btExitReason;
char szConfigFilename[80];
char szBBSDevUserId[80];
bool bPreOrExit;

namespace {

bool bBXPendingExitNoExit;
bool bBXExitPrologueComplete;
bool bExiting;
bool bAtExitRegistered;
bool bConfigHookPass;     // bx_init called again by the configuration hook
bool bRestOfStartupDone;  // start-up ran from the platform step on
char szUserId[48];

const char *const kColourWords[12] = {"BLACK",   "BLUE",   "GREEN", "CYAN",  "RED",    "MAGENTA",
                                      "YELLOW",  "WHITE",  "BROWN", "GREY",  "BRIGHT", "FLASHING"};

// A door that cannot start must not tell the BBS it ran fine: without a
// code of the program's own, start-up failures end with 1.
[[noreturn]] void startupFailure(const char *message) {
  BXInitError(message);
  BXProcessExit(bx_control.bx_errorlevel[1] != 0 ? bx_control.bx_errorlevel[1] : 1);
}

void copyField(char *dst, const char *src, size_t size) { BXStringCopy(dst, src, size); }

uint16_t nodeFromEnvironment(uint16_t current) {
  for (const char *name : {"TASK", "SBBSNNUM"}) {
    const char *value = getenv(name);
    if (value && *value) return static_cast<uint16_t>(strtoul(value, nullptr, 10));
  }
  if (wBXNodeNumber != 0xFFFF) return wBXNodeNumber;
  return current == 0 ? 1 : current;
}

void enterLocalMode() {
  bx_control_t &c = bx_control;
  c.info_type = kInfoNone;
  const char *locale = setlocale(LC_ALL, "");
  if (locale && strstr(locale, "UTF-8")) c.cp437_utf8 = true;
  c.baud = 1;
  if (!bParsedCmdLine) {
    c.user_ansi = true;
    c.user_timelimit = 60;
  }
  copyField(c.user_location, c.system_name[0] ? c.system_name : "Unknown Location", sizeof c.user_location);
}

// DOOR32.SYS names the caller's connection on line 2, but what it means
// depends on the host: a live socket the door must use (WWIV's default),
// a socket the host's own pump keeps reading while the door runs on a
// pseudo-terminal (WWIV's stdio mode, Envy), or -1 (Synchronet's stdio
// doors).  The descriptor and standard input tell which.
void chooseDoor32Link() {
  bx_control_t &c = bx_control;
  const int fd = c.open_handle > 0 && c.open_handle <= INT_MAX ? static_cast<int>(c.open_handle) : -1;
  struct stat st;
  const bool usable = fd >= 0 && fcntl(fd, F_GETFD) != -1 && fstat(fd, &st) == 0;
  auto useStdio = [&c] {
    c.open_handle = 0;
    c.use_socket = false;
    bTelnetSocket = false;
  };
  if (!usable) {
    useStdio();
    return;
  }
  if (btDoor32ConnectionType == 1 || btDoor32ConnectionType == 2) return;  // as the file says
  if (isatty(STDIN_FILENO)) {
    // The host pumps the caller through the terminal; the socket is the
    // pump's, and a byte the door took from it would be lost to the caller.
    useStdio();
    return;
  }
  if (S_ISSOCK(st.st_mode)) {
    c.use_socket = true;
    bTelnetSocket = true;
  }
}

void openRemoteLink() {
  bx_control_t &c = bx_control;
  if (BXComAlloc(&hSerialPort) != BX_COM_OK) startupFailure("Insufficient memory available to start up program.");
  if (bBBSDevSession)
    BXComSetPreferredMethod(hSerialPort, static_cast<uint32_t>(nBBSDevComMethod));
  else if (c.use_socket)
    BXComSetPreferredMethod(hSerialPort, bTelnetSocket ? BX_COM_TELNET_SOCKET : BX_COM_SOCKET);
  else if (c.open_handle != 0)
    // An inherited descriptor that is not a socket (DOOR.SYS "COM0:HANDLE",
    // DOOR32.SYS type 1, -HANDLE) is taken over as a plain descriptor.
    BXComSetPreferredMethod(hSerialPort, BX_COM_STDIO);
  if (c.open_handle != 0 || bBBSDevOpenHandleSet) {
    if (BXComOpenFromExistingHandle(hSerialPort, static_cast<intptr_t>(c.open_handle)) != BX_COM_OK)
      startupFailure("Unable to use provided serial port handle.");
  } else {
    // The serial settings are carried to the link as stored values; on this
    // platform opening "by port" always means standard input and output.
    if (c.flow_control == 2)
      BXComSetFlowControl(hSerialPort, 0);
    else if (c.flow_control == 1)
      BXComSetFlowControl(hSerialPort, 2);
    BXComSetPort(hSerialPort, static_cast<uint8_t>(nForcedPort != -1 ? nForcedPort : c.port));
    if (c.port_address != 0) BXComSetPortAddress(hSerialPort, c.port_address);
    if (c.port_irq >= 1 && c.port_irq <= 14) BXComSetIRQ(hSerialPort, c.port_irq);
    BXComSetSpeed(hSerialPort, (c.bx_disable & BX_DISABLE_NO_SET_BPS) ? 0 : c.baud);
    if (c.no_fossil) BXComSetPreferredMethod(hSerialPort, 2);
    BXComSetRXBuf(hSerialPort, c.rx_buffer_size);
    BXComSetTXBuf(hSerialPort, c.tx_buffer_size);
    uint8_t fifo = 0;
    if (!c.no_fifo) {
      switch (c.fifo_trigger) {
        case 1: fifo = 0x01; break;
        case 8: fifo = 0x81; break;
        case 14: fifo = 0xC1; break;
        default: c.fifo_trigger = 4; fifo = 0x41; break;
      }
    }
    BXComSetFIFO(hSerialPort, fifo);
    int rc = BXComOpen(hSerialPort);
    if (rc == BX_COM_NOMEM) startupFailure("Insufficient memory available to start up program.");
    if (rc != BX_COM_OK) startupFailure("Unable to access serial port, cannot continue.\n");
  }
  BXComSetDTR(hSerialPort, true);
  uint32_t method = 0;
  BXComGetMethod(hSerialPort, &method);
  if (method < 1 || method > 6) startupFailure("No method of accessing serial port, cannot continue.\n");
  c.com_method = static_cast<uint8_t>(method);
  if (c.baud == 0) c.bx_silent_mode = false;
}

const uint32_t kTerminalRates[] = {50,     75,     110,     134,     150,     200,     300,     600,
                                   1200,   1800,   2400,    4800,    7200,    9600,    14400,   19200,
                                   28800,  38400,  57600,   76800,   115200,  230400,  460800,  500000,
                                   921600, 1000000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000};

// Local mode without a caller's name: the operating-system account, the
// host and the terminal stand in for what a drop file would have said.
void takeIdentityFromSystem() {
  bx_control_t &c = bx_control;
  c.com_method = BX_COM_STDIO;
  c.baud = 19200;
  char host[256] = "";
  if (gethostname(host, sizeof host - 1) == 0) copyField(c.system_name, host, sizeof c.system_name);
  struct termios modes;
  if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &modes) == 0)
    c.baud = BXInitSelectTerminalBaud(BXInitTerminalSpeedToBaud(cfgetispeed(&modes)),
                                      BXInitTerminalSpeedToBaud(cfgetospeed(&modes)));
  BXInitApplyUserInfo(getpwuid(getuid()));
}

// The caller's screen: what the drop file said, and whether it said
// anything.  The real terminal (the pty's size, or what a telnet client
// reports) bounds it, and gives it where the file has none.
uint16_t nFileScreenLength;
uint8_t nFileScreenWidth;
bool bFileGivesScreenSize;
uint32_t nWindowReports;
uint16_t nWindowLength;  // the size the terminal gave (0: none applied)
uint8_t nWindowWidth;

bool fileGivesScreenSize(uint8_t info_type) {
  switch (info_type) {
    case kInfoDoorSys:
    case kInfoDoorSysFull:
    case kInfoChain:
    case kInfoCallinfo:
    case kInfoExitinfo:
    case kInfoExitinfoExtended:
    case kInfoExitinfoLong:
    case kInfoExitinfoFull:
    case kInfoBBSDev:
      return true;
    default:
      return false;
  }
}

void startWindowSize() {
  bx_control_t &c = bx_control;
  nFileScreenLength = c.user_screen_length;
  nFileScreenWidth = c.user_screenwidth;
  bFileGivesScreenSize = fileGivesScreenSize(c.info_type);
  nWindowReports = 0;
  nWindowLength = 0;
  nWindowWidth = 0;
  if (c.baud == 0 || !hSerialPort || c.info_type == kInfoCustom) return;
  BXComRequestWindowSize(hSerialPort);
  BXInitApplyWindowSize();
}

bool startRemainder();

}  // namespace

void BXInitApplyWindowSize() {
  bx_control_t &c = bx_control;
  if (c.baud == 0 || !hSerialPort || c.info_type == kInfoCustom) return;
  uint16_t rows = 0;
  uint16_t cols = 0;
  uint32_t reports = 0;
  if (!BXComGetWindowSize(hSerialPort, &rows, &cols, &reports) || reports == nWindowReports) return;
  nWindowReports = reports;
  uint16_t length = rows;
  uint16_t width = cols > 255 ? 255 : cols;
  if (bFileGivesScreenSize) {
    if (nFileScreenLength != 0 && nFileScreenLength < length) length = nFileScreenLength;
    if (nFileScreenWidth != 0 && nFileScreenWidth < width) width = nFileScreenWidth;
  }
  c.user_screen_length = length;
  c.user_screenwidth = static_cast<uint8_t>(width);
  nWindowLength = length;
  nWindowWidth = static_cast<uint8_t>(width);
}

void BXInitRestoreFileScreenSize() {
  // The BBS gets back the size its file gave, unless the program chose
  // another one meanwhile.
  bx_control_t &c = bx_control;
  if (nWindowLength == 0) return;
  if (c.user_screen_length == nWindowLength) c.user_screen_length = nFileScreenLength;
  if (c.user_screenwidth == nWindowWidth) c.user_screenwidth = nFileScreenWidth;
  nWindowLength = 0;
}

uint32_t BXInitTerminalSpeedToBaud(uint32_t speed) {
#if defined(__linux__)
  // Here the terminal's speeds are codes, not rates; on the BSDs they are
  // the rates themselves and the table below is enough.
  static const struct {
    speed_t code;
    uint32_t rate;
  } kCodes[] = {
      {B50, 50},         {B75, 75},         {B110, 110},       {B134, 134},       {B150, 150},
      {B200, 200},       {B300, 300},       {B600, 600},       {B1200, 1200},     {B1800, 1800},
      {B2400, 2400},     {B4800, 4800},     {B9600, 9600},     {B19200, 19200},   {B38400, 38400},
      {B57600, 57600},   {B115200, 115200}, {B230400, 230400}, {B460800, 460800}, {B500000, 500000},
      {B921600, 921600}, {B1000000, 1000000}, {B1500000, 1500000}, {B2000000, 2000000},
      {B2500000, 2500000}, {B3000000, 3000000}, {B3500000, 3500000}, {B4000000, 4000000},
  };
  for (const auto &entry : kCodes)
    if (entry.code == speed) return entry.rate;
#endif
  for (uint32_t rate : kTerminalRates)
    if (rate == speed) return rate;
  return 0;
}

uint32_t BXInitSelectTerminalBaud(uint32_t input, uint32_t output) {
  if (input != 0) return input;
  if (output != 0) return output;
  return 19200;
}

void BXInitApplyUserInfo(const struct passwd *account) {
  if (!account) return;
  if (account->pw_name) copyField(bx_control.user_handle, account->pw_name, sizeof bx_control.user_handle);
  if (account->pw_gecos) {
    // The full name is the first comma-separated part of the comment field.
    char name[sizeof bx_control.user_name];
    copyField(name, account->pw_gecos, sizeof name);
    if (char *comma = strchr(name, ',')) *comma = '\0';
    if (name[0] != '\0') copyField(bx_control.user_name, name, sizeof bx_control.user_name);
  }
}

bool BXGetElapsedMinutes(int *minutes_out, time_t start, time_t now) {
  if (start == static_cast<time_t>(-1) || now == static_cast<time_t>(-1) || now < start) return false;
  if (minutes_out) *minutes_out = static_cast<int>((now - start) / 60);
  return true;
}

bool bx_set_port(int port) {
  BXMutexLock();
  bool ok = !bBXInitialized && eBXLifecycleState == BX_LIFECYCLE_NOT_STARTED && port < 256;
  if (ok) {
    bx_control.port = static_cast<int16_t>(port);
    nForcedPort = port;
  } else {
    bx_control.bx_error = BX_ERR_PARAMETER;
  }
  BXMutexUnlock();
  return ok;
}

bool bx_get_user_8bit() {
  BXMutexLock();
  bool result = BXSyncPublicCallAllowed() && bUserEightBit;
  BXMutexUnlock();
  return result;
}

bool bx_set_user_8bit(bool eight_bit) {
  BXMutexLock();
  bUserEightBit = eight_bit;
  BXMutexUnlock();
  return true;
}

const char *bx_get_user_id() {
  BXPublicCall call;
  szUserId[0] = '\0';
  if (!call.ok()) return szUserId;
  const bx_control_t &c = bx_control;
  if (c.info_type == kInfoBBSDev) {
    copyField(szUserId, szBBSDevUserId, sizeof szUserId);
    return szUserId;
  }
  char name[sizeof c.user_name];
  copyField(name, c.user_name[0] ? c.user_name : c.user_handle, sizeof name);
  bool numbered = (c.info_type >= kInfoExitinfo && c.info_type <= kInfoDoor32 && c.info_type != kInfoCallinfo &&
                   c.info_type != kInfoDoorSysShort && c.info_type != kInfoCustom) ||
                  (c.info_type == kInfoCustom && c.user_num != 0);
  if (numbered)
    snprintf(szUserId, sizeof szUserId, "%u:%s", c.user_num, name);
  else if (name[0] != '\0')
    snprintf(szUserId, sizeof szUserId, ":%s", name);
  return szUserId;
}


void BXInitError(const char *text) { fputs(text, stderr); }

void BXAtExitCallback() {
  if (!bBXInitialized) return;
  bPreOrExit = true;
  bx_exit(bx_control.bx_errorlevel[0] ? bx_control.bx_errorlevel[7] : 6, false);
}

void bx_init() {
  BXMutexLock();
  bx_control_t &c = bx_control;
  if (eBXLifecycleState >= BX_LIFECYCLE_EXIT_PENDING) {
    c.bx_error = BX_ERR_FAILED;
    BXMutexUnlock();
    return;
  }
  if (bConfigHookPass) {
    // The configuration hook read its file and calls back for the rest.
    if (!bRestOfStartupDone) startRemainder();
    BXMutexUnlock();
    return;
  }
  if (bBXInitialized) {
    BXMutexUnlock();
    return;
  }
  bTelnetSocket = false;
  BXInitClearBBSDevState();
  if (BXSyncSessionInitialize() != 0) {
    c.bx_error = BX_ERR_FAILED;
    BXInitError("Unable to initialize Brannix synchronization.");
    BXMutexUnlock();
    return;
  }
  bBXInitialized = true;
  bRestOfStartupDone = false;
  eBXLifecycleState = BX_LIFECYCLE_STARTING;
  BXSessionTimeInitialize();

  if (c.bx_prog_name[0] == '\0') copyField(c.bx_prog_name, "Brannix", sizeof c.bx_prog_name);
  for (int i = 0; i < 12; ++i)
    if (c.bx_color_names[i][0] == '\0') copyField(c.bx_color_names[i], kColourWords[i], sizeof c.bx_color_names[i]);
  if (c.baud != 0) dwForcedBPS = c.baud;
  if (c.port != 0) nForcedPort = c.port;

  if (c.bx_config_file) {
    bConfigHookPass = true;
    c.bx_config_file();
    bConfigHookPass = false;
  }
  // A hook that did not call back still gets a started kit.
  bool started = bRestOfStartupDone || startRemainder();
  if (started && bBXInitialized) {
    eBXLifecycleState = BX_LIFECYCLE_RUNNING;
    if (bBXExitRequestedDuringInitialization) {
      bBXExitRequestedDuringInitialization = false;
      bx_exit(nBXPendingExitErrorLevel, bBXPendingExitTermCall);
    }
  }
  BXMutexUnlock();
}

namespace {

// Start-up from the platform on: everything that needs the caller's
// details.  False when the kernel could not start (the kit stays down).
bool startRemainder() {
  bx_control_t &c = bx_control;
  bRestOfStartupDone = true;
  BXPlatInit();
  nStartupUnixTime = time(nullptr);
  c.node = nodeFromEnvironment(c.node);

  if (c.info_type != kInfoCustom) {
    c.user_avatar = false;
    c.user_rip = false;
    c.user_attribute = 6;
    if (c.user_screen_length == 0) c.user_screen_length = 23;
    if (c.user_screenwidth == 0) c.user_screenwidth = 80;
    c.user_page_pause = true;
    c.bx_page_len = 15;
  } else {
    if (c.user_timelimit == 0) c.user_timelimit = 60;
    if (c.port == -1) c.baud = 1;
  }
  if (BXInQueueAlloc(&hBXInputQueue, c.bx_inbuf_size == 0 ? 256 : c.bx_inbuf_size) != 0)
    startupFailure("Insufficient memory available to start up program.");
  c.bx_user_keyboard_on = true;

  // Who the caller is: the BBSDEV.DRP file when the BBS names one, local
  // mode, what the program set itself, or the drop file the BBS left.
  bool localMode = false;
  const char *bbsDevPath = getenv("BBSDEV_DRP");
  if (c.bx_disable & BX_DISABLE_DROPFILE) {
    c.info_type = kInfoNone;
  } else if (bbsDevPath) {
    if (!BXInitReadBBSDevDropFile(bbsDevPath)) startupFailure("Unable to read or validate BBSDEV.DRP.");
  } else if (c.bx_force_local) {
    localMode = true;
  } else if (c.info_type != kInfoCustom && !BXInitReadDropFile()) {
    c.info_type = kInfoNone;
    if (c.bx_no_file_func) c.bx_no_file_func();
    if (c.bx_force_local)
      localMode = true;
    else if (c.info_type == kInfoNone && (wPreSetInfo & 0x03) != 0x03)
      startupFailure("Unable to read door information (drop) file.");
  }
  if (localMode) enterLocalMode();

  BXCoreSetDefaultTexts();
  c.bx_byte_colour_mark = 0;
  c.bx_name_colour_mark = '`';
  c.bx_inactivity = 200;
  c.bx_inactive_warning = 10;
  c.bx_clear_always = true;
  c.bx_cur_attrib = -1;
  c.bx_clear_on_exit = true;
  c.bx_emu_raw_first = true;
  c.bx_page_mode = 2;
  c.bx_page_start = 480;
  c.bx_page_end = 1320;
  if (c.bx_modem_hangup[0] == '\0') copyField(c.bx_modem_hangup, "~+++~  AT&D0|  ATO|", sizeof c.bx_modem_hangup);
  if (c.rx_buffer_size == 0) c.rx_buffer_size = 256;
  if (c.tx_buffer_size == 0) c.tx_buffer_size = 3072;

  nInitialRemaining = c.user_timelimit;
  if (c.bx_maxtime >= 1 && c.bx_maxtime <= 1440 && c.bx_maxtime < c.user_timelimit) {
    c.bx_maxtime_deduction = static_cast<int16_t>(c.user_timelimit - c.bx_maxtime);
    c.user_timelimit = static_cast<int16_t>(c.bx_maxtime);
  }

  if (c.sysop_name[0] == '\0') copyField(c.sysop_name, "Sysop", sizeof c.sysop_name);
  if (localMode && c.user_name[0] == '\0') {
    copyField(c.user_name, c.sysop_name, sizeof c.user_name);
    if (!(c.bx_disable & BX_DISABLE_NAME_PROMPT)) bPromptForUserName = true;
  }

  dwFileBPS = c.baud;
  if (dwForcedBPS != 1 && (c.baud != 0 || (c.bx_disable & BX_DISABLE_LOCAL_BPS))) c.baud = dwForcedBPS;

  // Shared reservations (only when the program named a reservation file).
  if (BXReserveSessionInitialize() != 0) startupFailure("Unable to initialize shared reservations.");

  if (c.info_type == kInfoDoor32) chooseDoor32Link();
  // Caught before the link changes the terminal's modes, so a stop request
  // from here on ends the door through the shut-down that restores them.
  BXKrnlCatchStopSignals();
  openRemoteLink();
  startWindowSize();

  if (BXScrnInitialize() != 0) {
    c.bx_error = BX_ERR_FAILED;
    startupFailure("Unable to initialize the Brannix local display.");
  }
  BXScrnSetBoundary(1, 1, 80, 25);
  BXSessionScreenInitialize(80, 25);
  BXEmulateReset();
  if (!bAtExitRegistered) {
    atexit(BXAtExitCallback);
    bAtExitRegistered = true;
  }
  if (c.user_rip) bx_clr_scr();

  if (BXKrnlInitialize() != 0) {
    c.bx_error = BX_ERR_FAILED;
    bBXInitialized = false;
    BXInitError("Unable to start the Brannix kernel.");
    return false;
  }

  BXInitApplyBBSDevDeadline();
  if (bPromptForUserName) takeIdentityFromSystem();
  if (c.connect_bps == 0) c.connect_bps = c.baud;
  const char boxChars[6] = {'\xDA', '\xC4', '\xBF', '\xB3', '\xC0', '\xD9'};
  memcpy(c.bx_box_chars, boxChars, sizeof boxChars);
  c.bx_allow_pause = true;
  c.bx_allow_stop = true;
  BXLogSetDefaultMessages();
  if (c.bx_logfile_name[0] == '\0') copyField(c.bx_logfile_name, "DOOR.LOG", sizeof c.bx_logfile_name);
  if (c.bx_logfile) c.bx_logfile();
  return true;
}

}  // namespace

bx_control_t *bx_control_get() {
  BXMutexLock();
  bx_control_t *result = BXSyncPublicCallAllowed() ? &bx_control : nullptr;
  BXMutexUnlock();
  return result;
}

void BXExitRunPending() { bx_exit(nBXPendingExitErrorLevel, bBXPendingExitTermCall); }

void bx_exit(int exit_code, bool hang_up) {
  BXMutexLock();
  bx_control_t &c = bx_control;
  if (eBXLifecycleState == BX_LIFECYCLE_ENDED || eBXLifecycleState == BX_LIFECYCLE_EXIT_PENDING) {
    c.bx_error = BX_ERR_FAILED;
    BXMutexUnlock();
    return;
  }
  if (eBXLifecycleState == BX_LIFECYCLE_STARTING) {
    if (!bBXExitRequestedDuringInitialization) {
      bBXExitRequestedDuringInitialization = true;
      nBXPendingExitErrorLevel = exit_code;
      bBXPendingExitTermCall = hang_up;
    }
    BXMutexUnlock();
    return;
  }
  if (bExiting) {
    BXMutexUnlock();
    return;
  }
  if (!bBXInitialized) {
    bBXExitRequestedDuringInitialization = true;
    nBXPendingExitErrorLevel = exit_code;
    bBXPendingExitTermCall = hang_up;
    bx_init();  // carries the exit out when it finishes starting
    BXMutexUnlock();
    return;
  }

  bool nested = BXSyncAPIIsNested();
  BXSyncAPIEntry();
  if (!bBXExitPrologueComplete) {
    c.user_timelimit = static_cast<int16_t>(c.user_timelimit + c.bx_maxtime_deduction);
    time_t now = time(nullptr);
    if (now != static_cast<time_t>(-1) && now >= nStartupUnixTime) {
      int minutes = static_cast<int>((now - nStartupUnixTime) / 60);
      c.user_time_used = static_cast<int16_t>(c.user_time_used + nInitialRemaining - (c.user_timelimit + minutes));
    }
    c.baud = dwFileBPS;
    BXInitRestoreFileScreenSize();
    if (c.bx_before_exit) c.bx_before_exit();
    nBXPendingExitErrorLevel = exit_code;
    bBXPendingExitTermCall = hang_up;
    bBXPendingExitNoExit = c.bx_noexit;
    bBXExitPrologueComplete = true;
    if (nested && c.bx_noexit) {
      eBXLifecycleState = BX_LIFECYCLE_EXIT_PENDING;
      BXSyncAPIExit();
      BXMutexUnlock();
      return;
    }
  }
  bExiting = true;
  eBXLifecycleState = BX_LIFECYCLE_EXITING;
  BXReserveSessionShutdown();

  const char *farewell = hang_up ? c.bx_hanging_up : c.bx_exiting;
  BXScrnWindow *message = farewell ? BXScrnShowMessage(farewell) : nullptr;

  // The BBS reads the caller's remaining time and settings back from the
  // drop file; what the readers kept is not needed after that.
  BXDropFileWriteBack(hang_up);
  BXDropFileFreeAll();

  if (pfLogClose) pfLogClose(exit_code);

  if (hang_up && c.baud != 0 && hSerialPort) {
    BXWaitDrain(10000);
    BXComSetDTR(hSerialPort, false);
    time_t start = time(nullptr);
    bool carrier = true;
    while (BXComCarrier(hSerialPort, &carrier) == BX_COM_OK && carrier && time(nullptr) - start <= 5)
      BXPlatSleep(50);
    BXComSetDTR(hSerialPort, true);
  }

  BXScrnRemoveMessage(message);
  BXScrnSetBoundary(1, 1, 80, 25);
  BXScrnSetAttribute(0x07);
  if (c.bx_clear_on_exit)
    BXScrnClear();
  else
    BXScrnSetCursorPos(1, 1);

  BXKrnlShutdown();
  BXSessionScreenShutdown();
  BXScrnShutdown();
  // The link is closed even after a local log-on (speed 0): it was opened,
  // and closing it is what gives the terminal its own settings back.
  if (hSerialPort) {
    BXComClose(hSerialPort);
    BXComFree(hSerialPort);
  }
  hSerialPort = nullptr;
  BXKrnlReleaseStopSignals();
  BXInQueueFree(hBXInputQueue);
  hBXInputQueue = nullptr;

  bBXInitialized = false;
  eBXLifecycleState = BX_LIFECYCLE_ENDED;
  bBXExitPrologueComplete = false;
  bExiting = false;

  if (!bBXPendingExitNoExit && !bPreOrExit) BXProcessExit(exit_code);
  BXSyncAPIExit();
  BXMutexUnlock();
}

void BXInitResetForTest() {
  BXMutexLock();
  if (eBXLifecycleState == BX_LIFECYCLE_ENDED || eBXLifecycleState == BX_LIFECYCLE_NOT_STARTED) {
    eBXLifecycleState = BX_LIFECYCLE_NOT_STARTED;
    bBXInitialized = false;
    bBXExitRequestedDuringInitialization = false;
    bBXExitPrologueComplete = false;
    bExiting = false;
    bPreOrExit = false;
    dwForcedBPS = 1;
    nForcedPort = -1;
    wPreSetInfo = 0;
    bParsedCmdLine = false;
    bPromptForUserName = false;
    btExitReason = 0;
  }
  BXMutexUnlock();
}
