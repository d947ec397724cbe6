// EXITINFO.BBS: binary records whose size tells their layout, read into
// the control block through field tables and written back through the same
// tables with every byte the kit does not know carried unchanged.
#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "BXDropFile.h"

namespace bxdrop {

namespace {

// // Binary records, little-endian, texts as a length byte and the text.  The
// record read is kept whole and written back with the control block's
// values put in, so every byte the kit does not know is carried unchanged;
// a value that did not change is not re-encoded either.

constexpr size_t kBasicBufferSize = 902;
// Size written back for kinds 1 and 8, and for the first part of the extended kind. A file of 452
// to 476 bytes is read as long as it is, yet 476 bytes are written back; the bytes past the file
// come from the zero-filled buffer.
constexpr size_t kBasicRecordSize = 476;
constexpr size_t kBasicMinimumSize = 452;
// The long kind reads up to 902 bytes but writes back only this many.
constexpr size_t kLongBasicWriteSize = 644;
// The extended part follows the basic record in the file and has its own buffer.
constexpr size_t kExtendedRecordSize = 1017;
constexpr size_t kFullRecordSize = 2363;

// These buffers are kept from reading until freeExitinfo, so writeExitinfo can put values into the
// very bytes that were read. A null pointer means there is nothing to write back.
std::unique_ptr<uint8_t[]> pExitInfoRecord;     // basic record, kinds 1, 2, 8
std::unique_ptr<uint8_t[]> pExtendedExitInfo;   // extended part, kind 2
std::unique_ptr<uint8_t[]> pRA2ExitInfoRecord;  // full record, kind 11

// U16Wide reads two bytes into a 32-bit field. Sex reads a stored 1 as 'M' and any other byte as
// 'F'. Flag treats any nonzero byte as true.
enum class FieldKind { U8, Flag, U16, U16Wide, S16, U32, Text, Sex };

// field points at the control-block member or global it fills. field_size is that target's size,
// so decoded texts are cut to it.
struct ExitField {
  uint16_t offset;
  FieldKind kind;
  void *field;
  uint8_t text_max;  // for texts: the longest text the record holds
  uint8_t field_size;
};

// A text takes its length byte plus text_max. For example, user_name with a max of 35 takes 36
// bytes from offset 241, ending at 276, where user_location begins at 277.
constexpr size_t fieldBytes(const ExitField &f) {
  switch (f.kind) {
    case FieldKind::U8:
    case FieldKind::Flag:
    case FieldKind::Sex:
      return 1;
    case FieldKind::U16:
    case FieldKind::U16Wide:
    case FieldKind::S16:
      return 2;
    case FieldKind::U32:
      return 4;
    case FieldKind::Text:
      return f.text_max + 1u;
  }
  return 0;
}

// Used in static_asserts, so a table offset running past its record fails the build.
template <size_t N>
constexpr bool fieldsFit(const ExitField (&fields)[N], size_t record) {
  for (const ExitField &f : fields)
    if (f.offset + fieldBytes(f) > record) return false;
  return true;
}

// Text members are arrays and are passed as they are; number members have their address taken.
#define BX_TEXT(offset, max, member) \
  ExitField { offset, FieldKind::Text, bx_control.member, max, sizeof bx_control.member }
#define BX_NUM(offset, kind, member) \
  ExitField { offset, FieldKind::kind, &bx_control.member, 0, sizeof bx_control.member }

// Basic record (kinds 1, 2 and 8), without the speed at offset 0, which
// is read but never written back.
constexpr ExitField kBasicSpeed = BX_NUM(0, U16Wide, baud);
// For the long kind, user_time_used at offset 387 is written here, and writeExitinfo then
// overwrites the same bytes with the elapsed value read at start-up.
constexpr ExitField kBasicFields[] = {
    BX_TEXT(241, 35, user_name),
    BX_TEXT(277, 25, user_location),
    BX_TEXT(303, 15, user_password),
    BX_TEXT(319, 12, user_dataphone),
    BX_TEXT(332, 12, user_homephone),
    BX_TEXT(345, 5, user_lasttime),
    BX_TEXT(351, 8, user_lastdate),
    BX_NUM(360, U8, user_attribute),
    BX_NUM(369, U16, user_messages),
    BX_NUM(373, U16, user_security),
    BX_NUM(375, U16Wide, user_numcalls),
    BX_NUM(377, U16Wide, user_uploads),
    BX_NUM(379, U16Wide, user_downloads),
    BX_NUM(381, U16Wide, user_upk),
    BX_NUM(383, U16Wide, user_downk),
    BX_NUM(385, U16Wide, user_todayk),
    BX_NUM(387, S16, user_time_used),
    BX_NUM(389, U16, user_screen_length),
    ExitField{392, FieldKind::U8, &user_attribute2, 0, sizeof user_attribute2},
    BX_TEXT(400, 5, event_starttime),
    BX_TEXT(420, 5, user_logintime),
    BX_NUM(445, U16, user_num),
};
// The wanted-chat byte sits at a different offset in the basic and long kinds; each reader and
// writer picks the one for its kind.
constexpr ExitField kBasicWantChat = BX_NUM(475, Flag, user_wantchat);
constexpr ExitField kLongWantChat = BX_NUM(453, Flag, user_wantchat);
constexpr ExitField kLongRip = BX_NUM(702, Flag, user_rip);
// writeExitinfo adds the door's change in time to the value already stored here, rather than
// replacing it.
constexpr uint16_t kBasicTimeAdjustOffset = 435;
constexpr uint16_t kBasicElapsedOffset = 387;
constexpr uint16_t kLongHangUpOffset = 700;
static_assert(fieldsFit(kBasicFields, kBasicRecordSize), "basic record fields lie within 476 bytes");
static_assert(kBasicWantChat.offset < kBasicRecordSize && kBasicTimeAdjustOffset + 2 <= kBasicRecordSize);
static_assert(kLongRip.offset < kBasicBufferSize && kLongHangUpOffset < kBasicBufferSize);
static_assert(kLongWantChat.offset < kBasicMinimumSize + 25, "wanted-chat byte of the long record");
static_assert(kLongBasicWriteSize <= kBasicBufferSize && kBasicRecordSize <= kBasicBufferSize);

// Extended part (kind 2).
constexpr ExitField kExtendedFields[] = {
    BX_TEXT(453, 35, user_handle),
    BX_TEXT(489, 80, user_comment),
    BX_TEXT(604, 8, user_birthday),
    BX_TEXT(613, 8, user_subdate),
    BX_NUM(622, U8, user_screenwidth),
    BX_NUM(706, Flag, user_error_free),
    BX_NUM(707, Flag, user_sysop_next),
};
// These offsets count from the start of the extended part's own buffer, not from the start of the
// file.
static_assert(fieldsFit(kExtendedFields, kExtendedRecordSize), "extended fields lie within 1017 bytes");
static_assert(kBasicRecordSize + kExtendedRecordSize == 1493, "the extended kind starts at 1493 bytes");

// Full record (kind 11).
constexpr ExitField kFullFields[] = {
    BX_NUM(0, U16Wide, baud),
    BX_TEXT(241, 35, user_name),
    BX_TEXT(277, 25, user_location),
    BX_TEXT(507, 35, user_handle),
    BX_TEXT(543, 80, user_comment),
    BX_TEXT(628, 15, user_dataphone),
    BX_TEXT(644, 15, user_homephone),
    BX_TEXT(660, 5, user_lasttime),
    BX_TEXT(666, 8, user_lastdate),
    BX_NUM(675, U8, user_attribute),
    ExitField{676, FieldKind::U8, &user_attribute2, 0, sizeof user_attribute2},
    BX_NUM(691, U16, user_security),
    BX_NUM(697, U32, user_numcalls),
    BX_NUM(701, U32, user_uploads),
    BX_NUM(705, U32, user_downloads),
    BX_NUM(709, U32, user_upk),
    BX_NUM(713, U32, user_downk),
    BX_NUM(717, U32, user_todayk),
    BX_NUM(721, S16, user_time_used),
    BX_NUM(723, U16, user_screen_length),
    BX_TEXT(1137, 8, user_birthday),
    BX_TEXT(1146, 8, user_subdate),
    BX_NUM(1155, U8, user_screenwidth),
    BX_NUM(1202, Sex, user_sex),
    BX_TEXT(1210, 15, user_password),
    BX_TEXT(1258, 5, event_starttime),
    BX_TEXT(1278, 5, user_logintime),
    BX_NUM(1293, S16, user_timelimit),
    BX_NUM(1299, U16, user_num),
    BX_NUM(1317, Flag, user_wantchat),
    BX_NUM(1971, Flag, user_error_free),
    BX_NUM(1972, Flag, user_sysop_next),
    BX_TEXT(2182, 77, bx_chat_reason),
    BX_NUM(2276, Flag, user_rip),
};
// writeExitinfo sets this byte to 9 only when bRAStatus is set, and reading the full kind is what
// sets it.
constexpr uint16_t kFullStatusOffset = 2263;
static_assert(fieldsFit(kFullFields, kFullRecordSize), "full record fields lie within 2363 bytes");
static_assert(kFullStatusOffset < kFullRecordSize);

#undef BX_TEXT
#undef BX_NUM

// readField and writeField cast field pointers to these widths, so the tables depend on these
// member sizes.
static_assert(sizeof bx_control.baud == 4 && sizeof bx_control.user_numcalls == 4, "wide counters");
static_assert(sizeof bx_control.user_security == 2 && sizeof bx_control.user_time_used == 2, "16-bit fields");
static_assert(sizeof bx_control.user_sex == 1 && sizeof bx_control.user_wantchat == 1, "byte fields");

// Little-endian: the byte at offset is the low byte.
uint16_t get16(const uint8_t *record, size_t offset) {
  return static_cast<uint16_t>(record[offset] | (record[offset + 1] << 8));
}
void put16(uint8_t *record, size_t offset, uint16_t value) {
  record[offset] = static_cast<uint8_t>(value);
  record[offset + 1] = static_cast<uint8_t>(value >> 8);
}
uint32_t get32(const uint8_t *record, size_t offset) {
  return static_cast<uint32_t>(record[offset]) | (static_cast<uint32_t>(record[offset + 1]) << 8) |
         (static_cast<uint32_t>(record[offset + 2]) << 16) | (static_cast<uint32_t>(record[offset + 3]) << 24);
}
void put32(uint8_t *record, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) record[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// A length-prefixed text as the field receives it (a length beyond the
// text's room reads as empty; a text longer than the field is cut).
void decodeText(const uint8_t *record, const ExitField &f, char *out) {
  // 256 bytes hold any text, because text_max is a uint8_t.
  char text[256];
  BXStringPascalToC(text, record + f.offset, f.text_max);
  BXStringCopy(out, text, f.field_size);
}

void readField(const uint8_t *record, const ExitField &f) {
  switch (f.kind) {
    case FieldKind::U8:
      *static_cast<uint8_t *>(f.field) = record[f.offset];
      break;
    case FieldKind::Flag:
      *static_cast<bool *>(f.field) = record[f.offset] != 0;
      break;
    case FieldKind::Sex:
      *static_cast<char *>(f.field) = record[f.offset] == 1 ? 'M' : 'F';
      break;
    case FieldKind::U16:
      *static_cast<uint16_t *>(f.field) = get16(record, f.offset);
      break;
    // The value is zero-extended into the 32-bit field.
    case FieldKind::U16Wide:
      *static_cast<uint32_t *>(f.field) = get16(record, f.offset);
      break;
    // The bits are reinterpreted, so stored bytes FF FF read as -1.
    case FieldKind::S16:
      *static_cast<int16_t *>(f.field) = static_cast<int16_t>(get16(record, f.offset));
      break;
    case FieldKind::U32:
      *static_cast<uint32_t *>(f.field) = get32(record, f.offset);
      break;
    case FieldKind::Text:
      decodeText(record, f, static_cast<char *>(f.field));
      break;
  }
}

// Puts the control block's value into the record, leaving the bytes alone
// when they already read as that value.
void writeField(uint8_t *record, const ExitField &f) {
  switch (f.kind) {
    case FieldKind::U8:
      // U8, U16, S16 and U32 are always rewritten; Flag, Sex, U16Wide and Text are rewritten only
      // when the stored bytes read differently. A flag stored as 5 with the control value true
      // therefore stays 5.
      record[f.offset] = *static_cast<const uint8_t *>(f.field);
      break;
    case FieldKind::Flag: {
      bool on = *static_cast<const bool *>(f.field);
      if ((record[f.offset] != 0) != on) record[f.offset] = on ? 1 : 0;
      break;
    }
    case FieldKind::Sex: {
      bool male = *static_cast<const char *>(f.field) == 'M';
      // A stored 0 reads as 'F', so with 'F' in the control block the byte stays 0 rather than
      // becoming 2.
      if ((record[f.offset] == 1) != male) record[f.offset] = male ? 1 : 2;
      break;
    }
    case FieldKind::U16:
      put16(record, f.offset, *static_cast<const uint16_t *>(f.field));
      break;
    case FieldKind::U16Wide:
      // Only the low 16 bits are stored, so 70000 is written as 4464. A value above 65535 never
      // compares equal here, so it is rewritten every time.
      if (get16(record, f.offset) != *static_cast<const uint32_t *>(f.field))
        put16(record, f.offset, static_cast<uint16_t>(*static_cast<const uint32_t *>(f.field)));
      break;
    case FieldKind::S16:
      put16(record, f.offset, static_cast<uint16_t>(*static_cast<const int16_t *>(f.field)));
      break;
    case FieldKind::U32:
      put32(record, f.offset, *static_cast<const uint32_t *>(f.field));
      break;
    case FieldKind::Text: {
      char current[256];
      decodeText(record, f, current);
      const char *value = static_cast<const char *>(f.field);
      // current is cut to the field the same way as at reading. An unchanged value that was cut
      // short therefore matches, and the longer original text stays in the record.
      if (strcmp(current, value) != 0) BXStringCToPascal(record + f.offset, f.text_max, value);
      break;
    }
  }
}

template <size_t N>
void readFields(const uint8_t *record, const ExitField (&fields)[N]) {
  for (const ExitField &f : fields) readField(record, f);
}
template <size_t N>
void writeFields(uint8_t *record, const ExitField (&fields)[N]) {
  for (const ExitField &f : fields) writeField(record, f);
}

void terminalFromAttributes() {
  // Bit 0x08 of user_attribute selects ANSI, and bit 0x02 of user_attribute2 selects AVATAR.
  bx_control.user_ansi = (bx_control.user_attribute & 0x08) != 0;
  bx_control.user_avatar = (user_attribute2 & 0x02) != 0;
}

std::unique_ptr<uint8_t[]> newRecord(size_t size) {
  // Returns null instead of throwing, and the buffer is zeroed, so bytes past a short read stay
  // zero.
  return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[size]());
}

bool readExactly(FILE *file, uint8_t *buffer, size_t size) { return fread(buffer, 1, size, file) == size; }

}  // namespace

// The directory part of a path ("" for a bare name).
void directoryOf(const char *path, char *out, size_t size) {
  const char *slash = strrchr(path, '/');
  // Keeps the trailing slash: "a/b/c" gives "a/b/". A directory that does not fit in out gives "",
  // so size must be at least 1.
  size_t length = slash ? static_cast<size_t>(slash - path + 1) : 0;
  if (length >= size) length = 0;
  memcpy(out, path, length);
  out[length] = '\0';
}

// EXITINFO.BBS, then its DORINFO1.DEF companion from the same directory.
bool readExitinfoWithDorinfo() {
  bx_control_t &c = bx_control;
  BXInitReadExitInfo();
  // Bit 0x04 of user_attribute turns page pausing on.
  c.user_page_pause = (c.user_attribute & 0x04) != 0;
  char companion[kDropFileFoundPathSize];
  if (BXMakeFilename(companion, szExitinfoBBSPath, "dorinfo1.def", sizeof companion) != 0) return false;
  // readDorinfo may overwrite info_type, so the kind set by the EXITINFO read is saved here and
  // put back afterwards.
  uint8_t kind = c.info_type;
  if (!readDorinfo(companion)) return false;
  // DORINFO1.DEF is read whether or not EXITINFO.BBS was found. When it was not, info_type is
  // still kInfoNone and becomes kInfoDorinfo.
  c.info_type = kind == kInfoNone ? static_cast<uint8_t>(kInfoDorinfo) : kind;
  return true;
}

void writeExitinfo(bool hang_up) {
  bx_control_t &c = bx_control;
  const bool full = c.info_type == kInfoExitinfoFull;
  if (full ? !pRA2ExitInfoRecord : !pExitInfoRecord) return;
  BXDropFileRecord out;
  // "r+b" writes over the existing file from its start without truncating it, so any bytes past
  // those written stay.
  if (!BXDropFileOpen(&out, szExitinfoFile, "r+b")) return;
  if (full) {
    uint8_t *record = pRA2ExitInfoRecord.get();
    writeFields(record, kFullFields);
    if (bRAStatus) record[kFullStatusOffset] = 9;
    BXDropFileWrite(&out, record, kFullRecordSize);
    BXDropFileClose(&out);
    return;
  }
  uint8_t *record = pExitInfoRecord.get();
  writeFields(record, kBasicFields);
  // Applied only when the elapsed minutes can be computed. Adjustment = timelimit - initial
  // remaining + elapsed: starting with 60, after 10 minutes, with timelimit now 55, it adds 5. Had
  // the door changed nothing, timelimit would be 50 and it would add 0.
  int minutes = 0;
  if (BXGetElapsedMinutes(&minutes, nStartupUnixTime, time(nullptr))) {
    int adjustment = c.user_timelimit - nInitialRemaining + minutes;
    put16(record, kBasicTimeAdjustOffset, static_cast<uint16_t>(get16(record, kBasicTimeAdjustOffset) + adjustment));
  }
  switch (c.info_type) {
    case kInfoExitinfoLong:
      // Puts back the elapsed value read at start-up over the user_time_used that kBasicFields
      // wrote at the same offset.
      put16(record, kBasicElapsedOffset, static_cast<uint16_t>(nInitialElapsed));
      writeField(record, kLongWantChat);
      // Only the long kind records whether the call ended with a hang-up.
      record[kLongHangUpOffset] = hang_up ? 1 : 0;
      writeField(record, kLongRip);
      BXDropFileWrite(&out, record, kLongBasicWriteSize);
      break;
    case kInfoExitinfoExtended:
      writeField(record, kBasicWantChat);
      BXDropFileWrite(&out, record, kBasicRecordSize);
      // The extended part is written only when it was read.
      if (pExtendedExitInfo) {
        writeFields(pExtendedExitInfo.get(), kExtendedFields);
        BXDropFileWrite(&out, pExtendedExitInfo.get(), kExtendedRecordSize);
      }
      break;
    default:
      writeField(record, kBasicWantChat);
      BXDropFileWrite(&out, record, kBasicRecordSize);
      break;
  }
  BXDropFileClose(&out);
}

void freeExitinfo() {
  // After this, writeExitinfo returns without writing.
  pExitInfoRecord.reset();
  pExtendedExitInfo.reset();
  pRA2ExitInfoRecord.reset();
}

}  // namespace bxdrop

using namespace bxdrop;

// ---- EXITINFO.BBS reading ------------------------------------------------

bool BXReadExitInfoPrimitive(FILE *file, size_t size) {
  // Capped to the buffer, which is always 902 bytes, so bytes past the file stay zero.
  if (size > kBasicBufferSize) size = kBasicBufferSize;
  pExitInfoRecord = newRecord(kBasicBufferSize);
  if (!pExitInfoRecord) return false;
  // On a short read the record is dropped, so nothing from it is written back later.
  if (!readExactly(file, pExitInfoRecord.get(), size)) {
    pExitInfoRecord.reset();
    return false;
  }
  readField(pExitInfoRecord.get(), kBasicSpeed);
  readFields(pExitInfoRecord.get(), kBasicFields);
  terminalFromAttributes();
  return true;
}

bool BXInitReadExitInfo() {
  bx_control_t &c = bx_control;
  const char *path = szExitinfoFile;
  char fallback[kDropFileFoundPathSize];
  if (path[0] == '\0') {
    if (BXMakeFilename(fallback, szExitinfoBBSPath, "exitinfo.bbs", sizeof fallback) != 0) return false;
    path = fallback;
  }
  UniqueFile file(fopen(path, "rb"));
  if (!file) return false;
  struct stat st;
  if (fstat(fileno(file.get()), &st) != 0) return false;
  // A negative size counts as 0 and falls through to the rejecting else.
  const size_t size = st.st_size < 0 ? 0 : static_cast<size_t>(st.st_size);
  uint8_t kind;
  // Size alone picks the kind: 2363 or more is full, 1493 or more is extended, 477 to 1492 is
  // long, and 452 to 476 is basic. So a 476-byte file is basic and a 477-byte file is long.
  if (size >= kFullRecordSize) {
    pRA2ExitInfoRecord = newRecord(kFullRecordSize);
    if (!pRA2ExitInfoRecord || !readExactly(file.get(), pRA2ExitInfoRecord.get(), kFullRecordSize)) {
      pRA2ExitInfoRecord.reset();
      return false;
    }
    readFields(pRA2ExitInfoRecord.get(), kFullFields);
    terminalFromAttributes();
    bRAStatus = true;
    kind = kInfoExitinfoFull;
  } else if (size >= kBasicRecordSize + kExtendedRecordSize) {
    // Exactly 476 bytes are read here, whatever the file's length, and the extended part follows.
    if (!BXReadExitInfoPrimitive(file.get(), kBasicRecordSize)) return false;
    readField(pExitInfoRecord.get(), kBasicWantChat);
    pExtendedExitInfo = newRecord(kExtendedRecordSize);
    if (!pExtendedExitInfo || !readExactly(file.get(), pExtendedExitInfo.get(), kExtendedRecordSize)) {
      // Both buffers are released, so a half-read record is never written back.
      pExtendedExitInfo.reset();
      pExitInfoRecord.reset();
      return false;
    }
    readFields(pExtendedExitInfo.get(), kExtendedFields);
    kind = kInfoExitinfoExtended;
  } else if (size > kBasicRecordSize) {
    if (!BXReadExitInfoPrimitive(file.get(), size)) return false;
    readField(pExitInfoRecord.get(), kLongWantChat);
    readField(pExitInfoRecord.get(), kLongRip);
    // Saved for writeExitinfo, which puts it back at the same offset for the long kind.
    nInitialElapsed = static_cast<int16_t>(get16(pExitInfoRecord.get(), kBasicElapsedOffset));
    kind = kInfoExitinfoLong;
  } else if (size >= kBasicMinimumSize) {
    if (!BXReadExitInfoPrimitive(file.get(), size)) return false;
    readField(pExitInfoRecord.get(), kBasicWantChat);
    kind = kInfoExitinfo;
  } else {
    return false;
  }
  // info_type and info_is_exitinfo change only when reading succeeded.
  c.info_type = kind;
  c.info_is_exitinfo = true;
  return true;
}
