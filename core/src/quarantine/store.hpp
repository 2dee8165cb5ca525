// The quarantine module's shared inside: a store opened and checked once per operation,
// whose folders are then used only through their descriptors, and the helpers that read
// and decode an item. A Store owns the descriptors of the store folder and of its `items`
// folder; everything read through them is checked against the user running the process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavex/bytes.hpp"
#include "kavex/error.hpp"
#include "kavex/files.hpp"
#include "kavex/quarantine.hpp"

#include "platform/anchored.hpp"

namespace kavex::quarantine::detail {

namespace fs = std::filesystem;

// A store opened for one operation. When `exists` is false nothing is open; when
// `has_items` is false only `dir` is.
struct Store {
  fs::path path;   // as the caller named it, for messages
  fs::path items;  // path / ITEMS_DIR, for messages
  bool exists = false;
  bool has_items = false;
  platform::DirFd dir;
  platform::DirFd items_dir;
  platform::NodeId dir_id;
  platform::NodeId items_id;
  // Parts others can read that could not be made private.
  std::vector<std::string> warnings;
};

// Opens the store and checks it before anything in it is used: the folder and its `items`
// folder must belong to this process's user or root, must not be writable by others, and
// must not be reached through a symbolic link another user owns; anything else is refused,
// naming the part and its owner. A store of this process's user that is wider than private
// is narrowed (the store folder only when it holds an `items` folder of the same owner, so
// a folder the store did not make keeps its mode). With `create` a missing store and
// `items` folder are made, private from the start; without it a missing store or `items`
// folder is reported through `exists` and `has_items`.
Result<Store> open_store(const fs::path& store, bool create);

// The item file names of `id`.
std::string payload_name(std::string_view id);
std::string record_name(std::string_view id);

// The refusal of the item file `name` when another user than this process's or root owns
// it; none otherwise (a missing file included).
std::optional<Error> foreign_file(const Store& store, const std::string& name);
// Reads the whole regular file `name` of the items folder, refusing one that belongs to
// another user than this process's or root.
Result<Bytes> read_store_file(const Store& store, const std::string& name);

bool is_plausible_id(std::string_view id);
Error implausible_id(std::string_view id);

// Text of a path for messages.
std::string shown(const fs::path& path);
// An operating-system error about `path`, shown as "{path}: {os error}" like the program's
// other path errors; errors of other kinds pass unchanged.
Error at_path(const fs::path& path, Error error);
template <class T>
Result<T> at_path(const fs::path& path, Result<T> result) {
  if (result.has_value()) return result;
  return at_path(path, std::move(result).error());
}

// Whether a step failed only because the name it was to create is taken.
bool name_taken(const Result<void>& result);

Error linked_folder(const fs::path& path, const std::string& link, std::string_view what);

// The record of `id` in an open store.
Result<QuarantineEntry> load_record(const Store& store, std::string_view id);

// An item's stored copy, open for decoding piece by piece.
struct Payload {
  fs::path path;
  files::RegularFile file;
  Key key;
};

// Opens the copy of `entry` (errors name its path) and decodes its key, in that order.
Result<Payload> open_payload(const Store& store, const QuarantineEntry& entry);

// Decodes the copy in pieces of COPY_PIECE_BYTES, handing each to `sink`, and returns the
// digest of the decoded content. Reads no more than the size the open saw.
template <class Sink>
Result<Sha256Digest> decode_payload(Payload& payload, Bytes& piece, Sink&& sink) {
  KAVEX_TRY_ASSIGN(Sha256 hasher, Sha256::create());
  const std::uint64_t size = payload.file.size();
  std::uint64_t done = 0;
  // Each pass reads at least one byte or ends, so the size bounds the loop.
  while (done < size) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - done));
    KAVEX_TRY_ASSIGN(const std::size_t got,
                     at_path(payload.path, payload.file.read_full(std::span(piece.data(), want))));
    if (got == 0) break;
    const std::span<std::uint8_t> part(piece.data(), got);
    KAVEX_TRY(apply_keystream(payload.key, part, done));
    hasher.update(part);
    KAVEX_TRY(sink(ByteView(part)));
    done += got;
  }
  return hasher.finish();
}

}  // namespace kavex::quarantine::detail
