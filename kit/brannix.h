/*
 * Brannix door kit: the public interface.
 *
 * A program fills fields of bx_control, optionally lets the kit read the
 * command line, and then calls bx_ functions.  Every public call passes the
 * kit's API frame: it starts the kit when it has not started yet, refuses
 * work once the kit is exiting (bx_error = BX_ERR_FAILED), and is serialised
 * with kit calls made from other threads of the same process.
 *
 * The interface is plain C so that it can be called from any language the
 * BBS world still uses; nothing here throws.
 */
#ifndef BRANNIX_H
#define BRANNIX_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- life-cycle -------------------------------------------------------- */

typedef enum {
  BX_LIFECYCLE_NOT_STARTED = 0,
  BX_LIFECYCLE_STARTING = 1,
  BX_LIFECYCLE_RUNNING = 2,
  BX_LIFECYCLE_EXIT_PENDING = 3,
  BX_LIFECYCLE_EXITING = 4,
  BX_LIFECYCLE_ENDED = 5
} eBXLifecycle;

/* ---- error codes held in bx_control.bx_error --------------------------- */

enum {
  BX_ERR_NONE = 0,
  BX_ERR_MEMORY = 1,
  BX_ERR_NOGRAPHICS = 2,
  BX_ERR_PARAMETER = 3,
  BX_ERR_FILEOPEN = 4,
  BX_ERR_LIMIT = 5,
  BX_ERR_RESERVE = 6,
  BX_ERR_NOREMOTE = 7,
  BX_ERR_FAILED = 8,
  BX_ERR_UNSUPPORTED = 11
};

/* ---- bx_disable switches ---------------------------------------------- */

enum {
  BX_DISABLE_DROPFILE = 0x0001,      /* read no drop file */
  BX_DISABLE_CARRIERDETECT = 0x0002, /* no carrier checks */
  BX_DISABLE_TIMELIMIT = 0x0004,     /* no countdown enforcement */
  BX_DISABLE_LOCAL_BPS = 0x0008,     /* forced speed also in local mode */
  BX_DISABLE_NO_SET_BPS = 0x0010,    /* do not set the link speed */
  BX_DISABLE_SYSOP_KEYS = 0x0020,    /* ignore local sysop keys */
  BX_DISABLE_NAME_PROMPT = 0x0100    /* no user-name prompt in local mode */
};

/* bx_scroll flags */
enum { BX_SCROLL_NO_CLEAR = 0x0001 };

/* ---- remote link methods (com_method) ---------------------------------- */

enum {
  BX_COM_DEFAULT = 0,
  BX_COM_SOCKET = 5,
  BX_COM_STDIO = 6,
  BX_COM_TELNET_SOCKET = 7 /* a preference only; opens as BX_COM_SOCKET */
};

/* Indexes of the kit colour table. */
enum {
  BX_COLOUR_SYSOP = 0,
  BX_COLOUR_USER = 1,
  BX_COLOUR_POPUP = 7,
  BX_COLOUR_PAGE_PROMPT = 8,
  BX_COLOUR_COUNT = 15
};

#define BX_LOG_MESSAGE_COUNT 14

typedef void (*bx_void_hook)(void);

/* ---- input events -------------------------------------------------------- */

typedef struct {
  uint32_t event_type; /* BX_EVENT_CHARACTER or BX_EVENT_EXTENDED_KEY */
  bool from_remote;    /* the byte came from the caller, not the local keyboard */
  uint8_t key_press;   /* the character, or the extended-key code */
  uint8_t reserved[2];
} BXInputEvent;

enum { BX_EVENT_CHARACTER = 0, BX_EVENT_EXTENDED_KEY = 1 };

/* Extended keys, as PC keyboard scan codes. */
enum {
  BX_KEY_F1 = 0x3B,
  BX_KEY_F2 = 0x3C,
  BX_KEY_F3 = 0x3D,
  BX_KEY_F4 = 0x3E,
  BX_KEY_F5 = 0x3F,
  BX_KEY_F6 = 0x40,
  BX_KEY_F7 = 0x41,
  BX_KEY_F8 = 0x42,
  BX_KEY_F9 = 0x43,
  BX_KEY_F10 = 0x44,
  BX_KEY_F11 = 0x85,
  BX_KEY_F12 = 0x86,
  BX_KEY_HOME = 0x47,
  BX_KEY_UP = 0x48,
  BX_KEY_PGUP = 0x49,
  BX_KEY_LEFT = 0x4B,
  BX_KEY_RIGHT = 0x4D,
  BX_KEY_END = 0x4F,
  BX_KEY_DOWN = 0x50,
  BX_KEY_PGDN = 0x51,
  BX_KEY_INSERT = 0x52,
  BX_KEY_DELETE = 0x53
};

/* Flags of bx_get_input. */
enum {
  BX_GETIN_NORMAL = 0x0000,
  BX_GETIN_RAW = 0x0001,             /* no sequence translation */
  BX_GETIN_NO_CONTROL_KEYS = 0x0002  /* control keys arrive as characters */
};

#define BX_NO_TIMEOUT 0xFFFFFFFFu

/*
 * The control block.  Strings are NUL-terminated arrays; "default" values
 * are put in by bx_init when the program left a field zero or empty.
 */
typedef struct {
  /* connection and drop file */
  char info_path[60];
  uint32_t baud;
  uint32_t connect_bps;
  uint16_t port_address;
  uint8_t port_irq;
  uint8_t com_method;
  uint8_t flow_control;
  uint16_t rx_buffer_size;
  uint16_t tx_buffer_size;
  uint8_t fifo_trigger;
  bool no_fifo;
  bool no_fossil;
  bool use_socket;
  int16_t port;
  int64_t open_handle;
  bool cp437_utf8;

  /* caller details */
  char system_name[40];
  char sysop_name[40];
  char user_name[36];
  char user_location[26];
  char user_password[16];
  char user_dataphone[16];
  char user_homephone[16];
  char user_lasttime[6];
  char user_lastdate[9];
  uint8_t user_attribute;
  uint16_t user_messages;
  uint16_t user_security;
  uint32_t user_numcalls;
  uint32_t user_uploads;
  uint32_t user_downloads;
  uint32_t user_upk;
  uint32_t user_downk;
  uint32_t user_todayk;
  int16_t user_time_used;
  uint16_t user_screen_length;
  char event_starttime[6];
  char user_logintime[6];
  int16_t user_timelimit;
  uint16_t user_num;
  uint16_t user_numpages;
  bool user_wantchat;
  bool user_ansi;
  char user_handle[36];
  char user_comment[80];
  char user_birthday[9];
  char user_subdate[9];
  uint8_t user_screenwidth;
  bool user_error_free;
  bool user_sysop_next;
  char bx_chat_reason[78];
  char user_callsign[12];
  char user_sex;
  bool user_avatar;
  bool user_rip;
  bool user_expert;
  uint8_t info_type;
  bool info_is_exitinfo;
  uint16_t node;

  /* kit settings and running state */
  bool bx_clear_always;
  bool bx_force_local;
  bool bx_chat_active;
  uint16_t bx_error;
  bool bx_last_input_local;
  bool bx_logfile_disable;
  char bx_logfile_name[80];
  uint16_t bx_maxtime;
  int16_t bx_maxtime_deduction;
  uint8_t bx_page_mode;
  int16_t bx_page_start;
  int16_t bx_page_end;
  bool user_page_pause;
  bool bx_allow_pause;
  bool bx_allow_stop;
  bool bx_user_keyboard_on;
  int16_t bx_cur_attrib;
  char bx_box_chars[6];
  char bx_config_text[49][33];
  char bx_config_lines[25][33];
  bx_void_hook bx_config_file;
  char *bx_config_filename;
  char bx_byte_colour_mark;
  char bx_name_colour_mark;
  char bx_color_names[12][33];
  bool bx_clear_on_exit;
  int (*bx_cmd_line_handler)(char *option);
  void (*bx_cmd_line_option)(char *option, char *words);
  bx_void_hook bx_cmd_line_help;
  void (*bx_status_personality)(uint8_t operation);
  bool bx_rip_keep_window;
  uint16_t bx_disable;
  char bx_modem_hangup[20];
  bool bx_inactivity_suspend;
  bool bx_emu_pace;
  uint8_t bx_errorlevel[8];
  bool bx_full_attrib;
  /* Scroll by resending the cells that change instead of with a scroll
     region, for the rare ANSI terminal without scroll regions. */
  bool bx_cell_scroll;
  uint16_t bx_inbuf_size;
  int16_t bx_inactivity;
  int16_t bx_inactive_warning;
  bx_void_hook bx_logfile;
  const char *bx_log_messages[BX_LOG_MESSAGE_COUNT];
  bool bx_noexit;
  bool bx_emu_raw_first;
  uint8_t bx_page_len;
  char bx_prog_credit[40];
  char bx_prog_name[40];
  char bx_prog_version[40];
  bool bx_silent_mode;
  bx_void_hook bx_no_file_func;
  bx_void_hook bx_before_exit;
  bx_void_hook bx_before_chat_hook;
  bx_void_hook bx_after_chat_hook;
  bx_void_hook bx_kernel_hook;
  void (*bx_kernel_msg_hook)(const char *text);

  /* texts shown by the kit */
  const char *text_chat_ended;
  const char *text_thanks_waiting;
  const char *text_chat_started;
  const char *text_please_wait;
  const char *text_chat_reason;
  const char *text_continue_prompt;
  char text_continue_keys[3];
  const char *text_day_names[7];
  const char *bx_hanging_up;
  const char *bx_exiting;
  const char *text_status_keys;
  const char *text_banner;
  const char *text_inactivity_exit;
  const char *text_inactivity_warning;
  const char *text_month_names[12];
  const char *text_keyboard_off;
  const char *text_sysop_unavailable;
  const char *text_no_response;
  const char *text_time_expired;
  const char *text_offline;
  const char *text_paging;
  const char *text_press_enter;
  const char *text_sending_rip;
  const char *text_status_node;
  const char *text_status_user;
  const char *text_status_security;
  const char *text_sysop_next;
  const char *text_minutes;
  const char *text_time_warning;
  const char *text_want_chat;

  const char *bx_help_text;
  uint8_t colour_table[BX_COLOUR_COUNT];
} bx_control_t;

extern bx_control_t bx_control;

/* ---- control block and life-cycle -------------------------------------- */

bx_control_t *bx_control_get(void);
void bx_init(void);
void bx_exit(int exit_code, bool hang_up);
bool bx_set_port(int port);
bool bx_get_user_8bit(void);
bool bx_set_user_8bit(bool eight_bit);
const char *bx_get_user_id(void);

/* One kernel pass: reads the caller's bytes, checks carrier and time. */
void bx_kernel(void);

/* Status-line personalities (this system draws no local status line). */
void pdef_brannix(uint8_t operation);
void pdef_bx_onerow(uint8_t operation);
void bx_set_statusline(void);

/* ---- time -------------------------------------------------------------- */

void bx_sleep(uint32_t milliseconds);
void bx_get_time(uint32_t *seconds, uint16_t *milliseconds);

/* ---- output ------------------------------------------------------------ */

void bx_disp_str(const char *text);
void bx_disp(const char *buffer, size_t length, bool local);
void bx_putch(int ch);
void bx_repeat(char ch, uint8_t count);
void bx_set_attrib(int attribute);
void bx_set_color(int foreground, int background);
void bx_clr_scr(void);
bool bx_carrier(void);
void bx_set_dtr(bool on);
void bx_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
uint8_t bx_color_config(const char *text);
void bx_clr_line(void);
void bx_disp_emu(const char *text, bool remote);
void bx_emulate(char ch);
bool bx_gettext(int left, int top, int right, int bottom, void *block);
bool bx_puttext(int left, int top, int right, int bottom, const void *block);
bool bx_scroll(int left, int top, int right, int bottom, int distance, uint16_t flags);
bool bx_save_screen(void *block);
bool bx_restore_screen(const void *block);
size_t bx_save_screen_size(void);
bool bx_save_screen_ex(void *buffer, size_t size);
bool bx_restore_screen_ex(const void *buffer, size_t size);
void bx_set_cursor(int row, int column);
void bx_get_cursor(int *row, int *column);

/* ---- display files and hotkey menus ----------------------------------- */

/*
 * A path without an extension names a family of files (path.rip, .avt,
 * .ans, .asc): the richest one the caller's terminal can show is sent.  A
 * path with an extension is sent as it is.  False with bx_error 3 (null
 * argument), 4 (no file could be opened) or 5 (path or section name too
 * long).  A section is the part of the file after the line "@#NAME" up to
 * the next line that starts with "@#"; bx_send_file_section is false, with
 * bx_error unchanged, when the file has no such heading.  bx_hotkey_menu
 * returns the hotkey that ended the display (as written in `hotkeys`), or,
 * with `wait`, the one typed afterwards; 0 otherwise.
 */
bool bx_send_file(const char *path);
bool bx_send_file_section(const char *path, const char *section);
char bx_hotkey_menu(const char *path, const char *hotkeys, bool wait);

/* ---- input ------------------------------------------------------------- */

bool bx_get_input(BXInputEvent *event, uint32_t timeout_ms, uint16_t flags);
bool bx_get_input_until(BXInputEvent *event, uint32_t deadline_seconds, uint16_t deadline_milliseconds,
                        uint16_t flags);
char bx_get_key(bool wait);
bool bx_key_pending(void);
void bx_clear_keybuffer(void);
char bx_get_answer(const char *options);
void bx_input_str(char *buffer, int max_length, unsigned char low, unsigned char high);

/* ---- command line ------------------------------------------------------ */

void bx_parse_cmd_line(int argc, char *argv[]);
char **bx_split_cmd_line(const char *text, int *count);
void bx_free_split_cmd_line(char **array);

/* ---- door log ---------------------------------------------------------- */

bool bx_log_open(void);
bool bx_log_write(const char *text);

/* ---- shared reservations ------------------------------------------------ */

/*
 * Copies of the door on other nodes of the same machine take turns at a
 * named resource through a shared reservation file.  Name the file before
 * bx_init (false with bx_error 3 afterwards, or for a null or empty path);
 * without one the feature stays off.  A name is 1 to 31 characters from
 * space to tilde.  bx_reserve_wait gives 1 when it is this node's turn, 0
 * when the time ran out (0 ms: one look, -1: no limit), -1 on failure;
 * bx_reserve_wait_until takes the limit as a point on the bx_get_time
 * clock.  Every request is ended with bx_reserve_end, which also withdraws
 * a request whose turn has not come.  After a failure of the file or its
 * locks the process gives the feature up for the rest of the run
 * (bx_error 8).
 */
bool bx_reserve_configure(const char *path);
bool bx_reserve_request(const char *name);
int bx_reserve_wait(int32_t timeout_ms);
int bx_reserve_wait_until(uint32_t seconds, uint16_t milliseconds);
bool bx_reserve_end(void);

/* ---- sysop paging and chat ---------------------------------------------- */

/* Asks the caller why, then pages the sysop within the paging hours. */
void bx_page(void);
/* Line chat between sysop and caller until the sysop ends it. */
void bx_chat(void);

/* ---- strings ----------------------------------------------------------- */

char *bx_strlwr(char *str);
char *bx_strupr(char *str);

/*
 * Keep the kit for the calling thread across several calls, so that kit
 * output from another thread cannot land between them (a cursor move and
 * the text written there, say).  Holds nest; each bx_hold needs its
 * bx_release.  What the calls send collects and reaches the caller in one
 * write when the outermost bx_release comes, so one screen update is one
 * write.  A call that waits for time or keys sends what has collected and
 * lets other threads in while it waits.
 */
void bx_hold(void);
void bx_release(void);

/* Wall-clock seconds as the kit counts them (its time limits, its log). */
time_t bx_now(void);

/*
 * Cut short a wait of the kit for the caller's input, from any thread.  The
 * waiting call returns as if no byte had arrived in time, so a program that
 * waits for keys on one thread can make it look at other work (a chat line
 * that arrived on another thread) at once.  Safe to call without holding
 * the kit and from a signal handler.
 */
void bx_wake_input(void);

#ifdef __cplusplus
}
#endif

#endif /* BRANNIX_H */
