// CAB through libmspack, read straight from memory. libmspack does its I/O through an
// `mspack_system` table of callbacks over file names; the adapter below answers those
// callbacks from the container buffer (the one name it can open for reading) and from a
// capped in-memory sink (the one name it can open for writing). Every entry is listed
// before any data is read; each member is then extracted through its own file entry, so
// two files of one name each give their own content.
//
// libmspack decodes a folder from its start up to the member it is asked for and reports
// only error codes. Whether the sink was opened tells the two failures apart: before it,
// the member could not be set up (bad offsets, unsupported compression, an incomplete
// cabinet set); after it, its data failed to decode. Each data block costs at least one
// read of the container and decodes to at most 32 KiB, so counting the reads made while
// members are extracted bounds the decoding work of a cabinet whose members force the
// folder to be decoded again and again. Reading the headers at the open is not counted:
// it is bounded by the cabinet's 16-bit folder and file counts, and a large but valid
// cabinet must still open.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

#include <mspack.h>

#include "archive/formats.hpp"

namespace kavex::archive::detail {
namespace {

inline constexpr const char* INPUT_NAME = "kavex-cab-input";
inline constexpr const char* OUTPUT_NAME = "kavex-cab-output";
inline constexpr std::uint64_t CAB_BLOCK_MAX = 32768;  // largest decoded size of one block
// Container reads allowed per block's worth of the budget, and a floor for small budgets.
inline constexpr std::uint64_t READS_PER_BUDGET_BLOCK = 8;
inline constexpr std::uint64_t MIN_READ_ALLOWANCE = 65536;

// The state the callbacks share for one cabinet.
struct Context {
  ByteView input;
  Bytes* sink = nullptr;       // where the member being extracted goes
  std::uint64_t sink_cap = 0;  // at most this many bytes are accepted
  bool sink_opened = false;
  bool metered = false;  // reads count against reads_left (only while extracting)
  std::uint64_t reads_left = 0;
  bool work_exhausted = false;
};

// What libmspack holds as an `mspack_file *`.
struct MemFile {
  Context* ctx;
  bool output;
  std::uint64_t pos;
};

// The system table followed by the context; libmspack hands the table back to `open`.
struct MemSystem {
  mspack_system table;
  Context* ctx;
};

MemFile* as_file(mspack_file* f) { return reinterpret_cast<MemFile*>(f); }

mspack_file* sys_open(mspack_system* self, const char* filename, int mode) {
  Context* ctx = reinterpret_cast<MemSystem*>(self)->ctx;
  bool output = false;
  if (mode == MSPACK_SYS_OPEN_READ && std::strcmp(filename, INPUT_NAME) == 0) {
    output = false;
  } else if (mode == MSPACK_SYS_OPEN_WRITE && std::strcmp(filename, OUTPUT_NAME) == 0 &&
             ctx->sink != nullptr) {
    output = true;
    ctx->sink_opened = true;
  } else {
    return nullptr;
  }
  auto* f = new (std::nothrow) MemFile{ctx, output, 0};
  return reinterpret_cast<mspack_file*>(f);
}

// libmspack can hand a null file to the I/O callbacks after a failed set-up of a damaged
// cabinet; every callback answers that with an error.
void sys_close(mspack_file* file) { delete as_file(file); }

int sys_read(mspack_file* file, void* buffer, int bytes) {
  MemFile* f = as_file(file);
  if (f == nullptr || f->output || bytes < 0) return -1;
  Context* ctx = f->ctx;
  if (ctx->metered) {
    if (ctx->reads_left == 0) {
      ctx->work_exhausted = true;
      return -1;
    }
    --ctx->reads_left;
  }
  const std::uint64_t avail = f->pos < ctx->input.size() ? ctx->input.size() - f->pos : 0;
  const std::uint64_t n = std::min<std::uint64_t>(avail, static_cast<std::uint64_t>(bytes));
  if (n > 0) std::memcpy(buffer, ctx->input.data() + f->pos, static_cast<std::size_t>(n));
  f->pos += n;
  return static_cast<int>(n);
}

int sys_write(mspack_file* file, void* buffer, int bytes) {
  MemFile* f = as_file(file);
  if (f == nullptr || !f->output || bytes < 0 || f->ctx->sink == nullptr) return -1;
  Context* ctx = f->ctx;
  const std::uint64_t room =
      ctx->sink_cap > ctx->sink->size() ? ctx->sink_cap - ctx->sink->size() : 0;
  const std::uint64_t n = std::min<std::uint64_t>(room, static_cast<std::uint64_t>(bytes));
  const auto* p = static_cast<const std::uint8_t*>(buffer);
  ctx->sink->insert(ctx->sink->end(), p, p + n);
  // Bytes past the cap are dropped but reported written: a member cut at the cap is a
  // member of that length, not a failed write.
  return bytes;
}

int sys_seek(mspack_file* file, off_t offset, int mode) {
  MemFile* f = as_file(file);
  if (f == nullptr || f->output) return -1;
  const auto size = static_cast<std::int64_t>(f->ctx->input.size());
  std::int64_t base = 0;
  switch (mode) {
    case MSPACK_SYS_SEEK_START:
      base = 0;
      break;
    case MSPACK_SYS_SEEK_CUR:
      base = static_cast<std::int64_t>(f->pos);
      break;
    case MSPACK_SYS_SEEK_END:
      base = size;
      break;
    default:
      return -1;
  }
  // Compared without negating `off`, which could be the smallest value and not negate.
  const std::int64_t off = static_cast<std::int64_t>(offset);
  if ((off < 0 && off < -base) || (off > 0 && off > size - base)) return -1;
  f->pos = static_cast<std::uint64_t>(base + off);
  return 0;
}

off_t sys_tell(mspack_file* file) {
  return file == nullptr ? -1 : static_cast<off_t>(as_file(file)->pos);
}

void sys_message(mspack_file*, const char*, ...) {}

void* sys_alloc(mspack_system*, size_t bytes) { return std::malloc(bytes); }

void sys_free(void* ptr) { std::free(ptr); }

void sys_copy(void* src, void* dest, size_t bytes) { std::memmove(dest, src, bytes); }

// libmspack's error codes as short texts.
std::string error_text(int code) {
  switch (code) {
    case MSPACK_ERR_OK:
      return "no error reported";
    case MSPACK_ERR_ARGS:
      return "bad arguments";
    case MSPACK_ERR_OPEN:
      return "cannot open";
    case MSPACK_ERR_READ:
      return "read error";
    case MSPACK_ERR_WRITE:
      return "write error";
    case MSPACK_ERR_SEEK:
      return "seek error";
    case MSPACK_ERR_NOMEMORY:
      return "out of memory";
    case MSPACK_ERR_SIGNATURE:
      return "bad signature";
    case MSPACK_ERR_DATAFORMAT:
      return "bad data format";
    case MSPACK_ERR_CHECKSUM:
      return "checksum mismatch";
    case MSPACK_ERR_CRUNCH:
      return "compression error";
    case MSPACK_ERR_DECRUNCH:
      return "decompression error";
    default:
      return "error " + std::to_string(code);
  }
}

// Owns the decompressor and the open cabinet.
class Cabinet {
 public:
  explicit Cabinet(MemSystem* sys) : d_(mspack_create_cab_decompressor(&sys->table)) {}
  ~Cabinet() {
    if (d_ != nullptr) {
      if (cab_ != nullptr) d_->close(d_, cab_);
      mspack_destroy_cab_decompressor(d_);
    }
  }
  Cabinet(const Cabinet&) = delete;
  Cabinet& operator=(const Cabinet&) = delete;

  mscab_decompressor* d() const { return d_; }
  mscabd_cabinet* cab() const { return cab_; }
  void set_cab(mscabd_cabinet* cab) { cab_ = cab; }

 private:
  mscab_decompressor* d_;
  mscabd_cabinet* cab_ = nullptr;
};

struct Entry {
  std::string name;
  std::uint32_t size;
  mscabd_file* file;  // this entry's own file handle
};

// All entries of the cabinet: folder by folder, each folder's files in the cabinet's order.
std::vector<Entry> list_entries(const mscabd_cabinet& cab) {
  std::unordered_map<const mscabd_folder*, std::size_t> folder_index;
  for (mscabd_folder* fol = cab.folders; fol != nullptr; fol = fol->next) {
    folder_index.emplace(fol, folder_index.size());
  }
  std::vector<std::pair<std::size_t, Entry>> listed;
  for (mscabd_file* f = cab.files; f != nullptr; f = f->next) {
    std::string name = utf8_lossy(f->filename != nullptr ? f->filename : "");
    auto it = folder_index.find(f->folder);
    const std::size_t fi = it != folder_index.end() ? it->second : folder_index.size();
    listed.push_back({fi, Entry{std::move(name), f->length, f}});
  }
  std::stable_sort(listed.begin(), listed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Entry> entries;
  entries.reserve(listed.size());
  for (auto& [fi, entry] : listed) entries.push_back(std::move(entry));
  return entries;
}

// After one entry: go on with the next, or stop reading the cabinet.
enum class Next : std::uint8_t { Entry, Stop };

// Extracts one entry within the limits and the budget into `members`, or notes why not.
Next extract_entry(mscab_decompressor* d, Context& ctx, Entry& entry, const ArchiveLimits& limits,
                   ArchiveBudget& budget, std::vector<Member>& members) {
  if (budget.members_left == 0) {
    budget.notes.emplace_back("cab: member limit reached; archive only partially scanned");
    return Next::Stop;
  }
  if (entry.size > limits.max_member_size) {
    budget.notes.push_back("cab: member " + quoted(entry.name) +
                           " exceeds the per-member size limit; skipped");
    return Next::Entry;
  }
  if (member_cost(entry.size, entry.name) > budget.bytes_left) {
    budget.notes.push_back("cab: member " + quoted(entry.name) +
                           " does not fit in the remaining decompression budget; stopping");
    return Next::Stop;
  }
  Bytes out;
  ctx.sink = &out;
  ctx.sink_cap = static_cast<std::uint64_t>(entry.size) + 1;
  ctx.sink_opened = false;
  ctx.metered = true;
  const int rc = d->extract(d, entry.file, OUTPUT_NAME);
  ctx.metered = false;
  ctx.sink = nullptr;
  if (ctx.work_exhausted) {
    budget.notes.emplace_back("cab: decoding work limit reached; archive only partially scanned");
    return Next::Stop;
  }
  if (rc != MSPACK_ERR_OK) {
    if (!ctx.sink_opened) {
      budget.notes.push_back("cab: member " + quoted(entry.name) +
                             " unreadable: " + error_text(rc) + "; skipped");
    } else {
      budget.notes.push_back("cab: member " + quoted(entry.name) +
                             " failed to decompress; skipped");
    }
    return Next::Entry;
  }
  if (member_cost(out.size(), entry.name) > budget.bytes_left) {
    budget.notes.emplace_back(
        "cab: total decompression budget exhausted; archive only partially scanned");
    return Next::Stop;
  }
  accept_member(budget, members, std::move(entry.name), std::move(out));
  return Next::Entry;
}

}  // namespace

std::vector<Member> extract_cab(ByteView data, const ArchiveLimits& limits, ArchiveBudget& budget) {
  std::vector<Member> members;
  Context ctx;
  ctx.input = data;
  ctx.reads_left = std::max(MIN_READ_ALLOWANCE,
                            (limits.total_budget / CAB_BLOCK_MAX + 1) * READS_PER_BUDGET_BLOCK);
  MemSystem sys{{sys_open, sys_close, sys_read, sys_write, sys_seek, sys_tell, sys_message,
                 sys_alloc, sys_free, sys_copy, nullptr},
                &ctx};
  Cabinet cabinet(&sys);
  if (cabinet.d() == nullptr) {
    budget.notes.push_back("cab: could not open: " + error_text(MSPACK_ERR_NOMEMORY));
    return members;
  }
  mscab_decompressor* d = cabinet.d();
  cabinet.set_cab(d->open(d, INPUT_NAME));
  if (cabinet.cab() == nullptr) {
    budget.notes.push_back("cab: could not open: " + error_text(d->last_error(d)));
    return members;
  }
  for (Entry& entry : list_entries(*cabinet.cab())) {
    if (extract_entry(d, ctx, entry, limits, budget, members) == Next::Stop) break;
  }
  return members;
}

}  // namespace kavex::archive::detail
