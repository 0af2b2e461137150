/*
 * Turns a walk over a metabase subtree into a port file. exportToFile drives it: init connects and
 * opens the file, walk calls back into beforeKey, onData and onKey, which write the items, and
 * close keeps or discards the file depending on whether the walk returned an empty text. Apart
 * from beforeKey, which returns a bool, an empty text means success and any other is the failure
 * message.
 */
#include "port/exporter.h"

#include "metabase/record_bytes.h"
#include "platform/format.h"
#include "platform/utf.h"

namespace mb {

std::u16string CMatabase2File::init(const std::u16string& fileName) {
  if (std::u16string r = connect(); !r.empty()) return r;
  fileName_ = fileName;
  if (!portFile.Open(EncodePathBytes(fileName))) {
    // exportToFile does not call close after a failed init, so the connection has to be given up
    // here.
    disconnect();
    return Format(u"Cannot open file %s for writing", {fileName});
  }
  return u"";
}

std::u16string CMatabase2File::close(bool keep) {
  std::u16string result;
  if (keep) {
    switch (portFile.Commit()) {
      case PortFileWriter::CommitResult::kOk:
        break;
      case PortFileWriter::CommitResult::kWriteFailed:
        result = u"CMatabase2File::close() failed (Cannot write to a file)";
        break;
      case PortFileWriter::CommitResult::kReplaceFailed:
        result = Format(
            u"CMatabase2File::close() failed (Cannot replace "
            u"file %s)",
            {fileName_});
        break;
    }
  } else {
    portFile.Abandon();
  }
  disconnect();
  return result;
}

bool CMatabase2File::WriteStringItem(PortCode code, std::u16string_view text) {
  scratch_.clear();
  AppendStringItem(code, text, &scratch_);
  return portFile.Write(scratch_.data(), scratch_.size());
}

bool CMatabase2File::beforeKey(const std::u16string& path) {
  return WriteStringItem(kKeyPathCode, path);
}

std::u16string CMatabase2File::onData(const std::u16string&,
                                      const METADATA_RECORD& record) {
  // The fixed-size head goes first and the data follows as it is; a record of length zero is a
  // head alone.
  unsigned char head[kRecordItemHeadSize];
  EncodeRecordItemHead(record, head);
  if (!portFile.Write(head, sizeof head) ||
      !portFile.Write(record.data, record.dataLen)) {
    return u"Cannot write to a file";
  }
  return u"";
}

std::u16string CMatabase2File::onKey(const std::u16string& path,
                                     const char16_t* subKeyName) {
  // Printed whatever happens to the write; a failing output is not the
  // export's failure.
  line_.assign(path);
  line_ += u'/';
  line_ += subKeyName;
  line_ += u'\n';
  (void)out_.Print(line_);
  if (!WriteStringItem(kSubkeyNameCode, subKeyName)) {
    return u"Cannot write to a file";
  }
  return u"";
}

std::u16string exportToFile(const std::u16string& key,
                            const std::u16string& fileName, Console& out) {
  CMatabase2File exporter(out);
  if (std::u16string r = exporter.init(fileName); !r.empty()) {
    return Format(u"CMatabase2File::init() failed (%s)", {r});
  }
  std::u16string result = exporter.walk(key);
  // Runs after a failed walk too, to discard the file and disconnect. Abandoning yields no
  // message, so closing can only hold text when the walk succeeded, and the walk's own failure is
  // what gets returned.
  std::u16string closing = exporter.close(result.empty());
  if (result.empty()) return closing;
  // What the metabase said of the call that failed, for the caller to take.
  SetErrorDescription(exporter.failure_reason());
  return result;
}

}  // namespace mb
