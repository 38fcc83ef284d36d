#include "fleetreport/page/html_page.h"

#include <zlib.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <future>
#include <span>
#include <thread>
#include <vector>

#include "fleetreport/model/json_report.h"
#include "fleetreport/page/page_template.h"
#include "wire/json_writer.h"

namespace vorlo::fleetreport {
namespace {

// One data element of the page. Its text is base64 or script-safe JSON, so
// it cannot end the element.
void appendDataElement(std::string& page, std::string_view type,
                       std::string_view id, std::string_view text) {
  page += "<script type=\"";
  page += type;
  page += "\" id=\"";
  page += id;
  page += "\">";
  page += text;
  page += "</script>\n";
}

// Blocks of tills, each a JSON array deflated in base64 and written into
// its own data element, in order. A few blocks are written and packed at
// once on threads of their own while the page is written, so that the page
// of a large fleet holds a few blocks as text at a time.
class PackedBlocks {
 public:
  // `written` is called after each block is written into `page`.
  PackedBlocks(std::string_view idPrefix, std::string& page,
               std::function<void()> written)
      : prefix_(idPrefix), page_(page), written_(std::move(written)) {}
  ~PackedBlocks() { finish(); }
  PackedBlocks(const PackedBlocks&) = delete;
  PackedBlocks& operator=(const PackedBlocks&) = delete;

  // Adds the block of `tills`, with their members `which`.
  void add(std::span<const TillFigures> tills, TillMembers which) {
    packing_.push_back(std::async(std::launch::async, [tills, which] {
      std::string block;
      JsonWriter json(block);
      json.open('[');
      for (const TillFigures& till : tills) writeTill(json, till, which, true);
      json.close(']');
      return deflateBase64(block);
    }));
    while (packing_.size() > atOnce_) writeOldest();
  }

  // Writes every block still being packed.
  void finish() {
    while (!packing_.empty()) writeOldest();
  }

 private:
  void writeOldest() {
    appendDataElement(page_, "application/octet-stream",
                      prefix_ + std::to_string(blocksWritten_++),
                      packing_.front().get());
    packing_.pop_front();
    written_();
  }

  const std::size_t atOnce_ =
      std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8);
  std::string prefix_;
  std::string& page_;
  std::function<void()> written_;
  std::size_t blocksWritten_ = 0;
  std::deque<std::future<std::string>> packing_;
};

// The tills of `model` in blocks of `size` into `blocks`.
void addBlocks(PackedBlocks& blocks, const FleetModel& model, std::size_t size,
               TillMembers which) {
  const std::span<const TillFigures> tills(model.tills);
  for (std::size_t from = 0; from < tills.size(); from += size) {
    blocks.add(tills.subspan(from, std::min(size, tills.size() - from)), which);
  }
}

void appendBase64(std::string& out, const unsigned char* bytes,
                  std::size_t size) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out.reserve(out.size() + (size + 2) / 3 * 4);
  std::size_t at = 0;
  for (; at + 3 <= size; at += 3) {
    const unsigned group = (unsigned{bytes[at]} << 16) |
                           (unsigned{bytes[at + 1]} << 8) | bytes[at + 2];
    for (const int shift : {18, 12, 6, 0}) {
      out += kAlphabet[(group >> shift) & 63];
    }
  }
  if (at < size) {
    const bool two = at + 1 < size;
    const unsigned group =
        (unsigned{bytes[at]} << 16) | (two ? unsigned{bytes[at + 1]} << 8 : 0);
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += two ? kAlphabet[(group >> 6) & 63] : '=';
    out += '=';
  }
}

}  // namespace

std::string scriptSafeJson(std::string_view json) {
  std::string safe;
  safe.reserve(json.size() + json.size() / 16);
  for (const char c : json) {
    switch (c) {
      case '<':
        safe += "\\u003c";
        break;
      case '>':
        safe += "\\u003e";
        break;
      case '&':
        safe += "\\u0026";
        break;
      default:
        safe += c;
    }
  }
  return safe;
}

std::string deflateBase64(std::string_view data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::vector<unsigned char> packed(size);
  const int done = compress2(packed.data(), &size,
                             reinterpret_cast<const Bytef*>(data.data()),
                             static_cast<uLong>(data.size()), 6);
  // compress2 fails only without memory or room, and compressBound gives
  // room for any input.
  if (done != Z_OK) return {};
  std::string out;
  appendBase64(out, packed.data(), size);
  return out;
}

void writePage(const FleetModel& model, const PagePieces& handOver) {
  std::string page;
  const auto handOverWhenFull = [&] {
    if (page.size() >= kPagePieceBytes) page = handOver(std::move(page));
  };
  page += pageBefore();
  std::string head;
  {
    JsonWriter json(head);
    json.open('{');
    writeFleetMembers(json, model);
    json.key("tillCount").number(model.tills.size());
    json.key("listBlockTills").number(kListBlockTills);
    json.key("detailBlockTills").number(kDetailBlockTills);
    json.close('}');
  }
  // The writer escapes "<", ">" and "&": no text can end the element.
  appendDataElement(page, "application/json", "report-head", head);
  head = std::string();
  page += pageMiddle();
  {
    PackedBlocks list("report-tills-", page, handOverWhenFull);
    addBlocks(list, model, kListBlockTills, TillMembers::listing);
    list.finish();
  }
  {
    PackedBlocks details("report-details-", page, handOverWhenFull);
    addBlocks(details, model, kDetailBlockTills, TillMembers::detail);
    details.finish();
  }
  page += pageAfter();
  handOver(std::move(page));
}

std::string htmlPage(const FleetModel& model) {
  std::string whole;
  writePage(model, [&](std::string piece) {
    whole += piece;
    piece.clear();
    return piece;
  });
  return whole;
}

}  // namespace vorlo::fleetreport
