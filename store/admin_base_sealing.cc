// The Admin Base Object's sealing of secure items: their values sealed as
// SetData stores them and opened as GetData and EnumData copy them out,
// the clear values of earlier builds sealed at the first write that
// touches them, and IMetabaseStoreKeys.
#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "metabase/status.h"
#include "platform/format.h"
#include "platform/utf.h"
#include "store/admin_base_object.h"
#include "store/row_engine.h"
#include "store/secure_items.h"
#include "store/store_rules.h"

namespace mb {
namespace {

// The key's path as messages show it: "/A/B", "/" for the root.
std::u16string ShownPath(std::u16string_view path) {
  return u"/" + std::u16string(path);
}

// "item #5 of /A/B".
std::u16string ItemNamed(std::uint32_t identifier, std::u16string_view path) {
  return u"item #" + DecimalText(identifier) + u" of " + ShownPath(path);
}

}  // namespace

HRESULT AdminBaseObject::UseKeys(bool to_seal) {
  // The flag is set before the read, so the source is read once whatever comes of it. An empty
  // keys_failure_ means success; any other text is kept and makes each later call fail with the
  // same reason.
  if (!keys_read_) {
    keys_read_ = true;
    keys_failure_ =
        key_source_ ? key_source_->Read(&keys_, &keys_missing_)
                    : "no key file is set for secure items (METABASE_KEY_FILE)";
  }
  // An absent key file is no failure to a caller that only opens. Creation is tried once, since
  // keys_missing_ is cleared whatever the outcome, and a failed creation stays in keys_failure_.
  // key_source_ is not null here, as a null one has already left a failure text.
  if (keys_failure_.empty() && to_seal && keys_missing_) {
    keys_failure_ = key_source_->Create(&keys_);
    keys_missing_ = false;
  }
  if (keys_failure_.empty()) return S_OK;
  // Set again at each failing call, because callers take or clear the description in between.
  SetErrorDescription(U16(keys_failure_));
  return StatusFromError(ERROR_ACCESS_DENIED);
}

HRESULT AdminBaseObject::Seal(std::u16string_view path,
                              const METADATA_RECORD& record, Item* out) {
  if (HRESULT s = UseKeys(/*to_seal=*/true); s < 0) return s;
  const std::string_view clear(reinterpret_cast<const char*>(record.data),
                               record.dataLen);
  // The sealer is given out's other fields and the path along with the value, so those fields must
  // be filled in before this call. An item later found under another path or with other fields may
  // not open.
  if (!sealer_.Seal(*out, path, clear, &out->value)) {
    SetErrorDescription(u"no key to seal " +
                        ItemNamed(record.identifier, path) + u" with");
    return StatusFromError(ERROR_ACCESS_DENIED);
  }
  return S_OK;
}

// Each failing branch only composes a reason; the common end turns it into status 5. Success alone
// returns early, leaving the clear value in opened_, and the caller must shrink that to nothing
// once it has used it.
HRESULT AdminBaseObject::Open(std::u16string_view path,
                              const StoredItem& stored, std::string* why) {
  const Item& item = stored.item;
  std::u16string reason;
  SealedForm form;
  // The form is tested before any key is asked for, so a damaged value is reported as damaged even
  // when the keys cannot be had. CheckSecureItems relies on this for its message.
  if (!ReadSealedForm(item.value, &form)) {
    reason = ItemNamed(item.identifier, path) +
             u" is damaged: its value is marked sealed and is not a sealed "
             u"value";
  } else if (HRESULT s = UseKeys(/*to_seal=*/false); s < 0) {
    reason = ItemNamed(item.identifier, path) + u" cannot be opened: " +
             TakeErrorDescription();
  } else if (!opened_.Resize(form.clear_size)) {
    reason = u"no memory could be locked to open " +
             ItemNamed(item.identifier, path);
  } else {
    SealKeyId key = kNoSealKey;
    // key_source_ can be used without a test, since UseKeys fails when it is null and that branch
    // was taken above.
    const std::u16string file = U16(key_source_->shown());
    const std::u16string key_text = U16(SealKeyIdText(form.key));
    switch (sealer_.Open(item, path, item.value, opened_.data(), &key)) {
      case ItemSealer::Opened::kOpened:
        return S_OK;
      case ItemSealer::Opened::kNoKey:
        reason = ItemNamed(item.identifier, path) + u" is sealed with key " +
                 key_text + u", which " + file + u" does not hold";
        break;
      case ItemSealer::Opened::kRefused:
        reason = ItemNamed(item.identifier, path) +
                 u" does not open with key " + key_text + u" of " + file +
                 u": it was changed or moved since it was sealed, or that "
                 u"key is not the one that sealed it";
        break;
      case ItemSealer::Opened::kDamaged:
        break;  // ReadSealedForm read it
    }
  }
  // Copied out first, because the next line moves reason away.
  if (why != nullptr) *why = Utf16ToUtf8(reason);
  SetErrorDescription(std::move(reason));
  return StatusFromError(ERROR_ACCESS_DENIED);
}

HRESULT AdminBaseObject::CopyItemOut(std::u16string_view path,
                                     const StoredItem& stored,
                                     METADATA_RECORD* record,
                                     std::uint32_t* requiredLen) {
  if (HRESULT s = Open(path, stored, nullptr); s < 0) return s;
  const HRESULT s = CopyOut(stored.item, opened_.view(), record, requiredLen);
  // Done whether or not CopyOut succeeded, so a caller's buffer that is too small does not leave
  // the clear value behind in opened_.
  opened_.Shrink(0);
  return s;
}

HRESULT AdminBaseObject::SealAgain(StoreSession* engine, KeyId key,
                                   std::u16string_view path,
                                   const StoredItem& stored) {
  // This is the same scratch item SetData writes from, so its contents are lost here, and stored
  // must not refer to it. The fields are copied singly because the old value is not wanted: Seal
  // fills in again.value.
  Item& again = scratch_;
  again.identifier = stored.item.identifier;
  again.attributes = stored.item.attributes;
  again.userType = stored.item.userType;
  again.dataType = stored.item.dataType;
  again.dataTag = stored.item.dataTag;
  // Only a view: of stored's own value for an item in the clear, of opened_ for a sealed one.
  // Whichever it is must stay untouched until Seal has run, which is why opened_ is shrunk only
  // after it.
  std::string_view clear = stored.item.value;
  if (stored.sealed) {
    if (HRESULT s = Open(path, stored, nullptr); s < 0) return s;
    clear = opened_.view();
  }
  if (HRESULT s = UseKeys(/*to_seal=*/true); s < 0) return s;
  const bool sealed = sealer_.Seal(again, path, clear, &again.value);
  opened_.Shrink(0);
  if (!sealed) {
    SetErrorDescription(u"no key to seal " + ItemNamed(again.identifier, path) +
                        u" with");
    return StatusFromError(ERROR_ACCESS_DENIED);
  }
  return engine->ReplaceItem(key, again, /*sealed=*/true);
}

HRESULT AdminBaseObject::SealClearItems(SessionView* view, KeyId key,
                                        std::u16string_view path) {
  // Without keys (a key file refused or unreadable) the values stay as
  // they are, for mbctl check to warn of and upgrade to seal: a write of
  // another item does not fail for them.
  if (UseKeys(/*to_seal=*/true) < 0) {
    ClearErrorDescription();
    return S_OK;
  }
  StoreSession* engine = view->engine.get();
  // The key's items a batch at a time, as a walk reads them, so that a
  // key of many chunks is never held whole; a replaced item keeps its
  // place, so the next batch starts where this one stopped.
  std::vector<StoredItem>& batch = clear_batch_;
  HRESULT s = S_OK;
  for (std::int64_t after = 0; s >= 0;) {
    s = engine->ListItems(key, after, kFirstBatchRows, kFirstBatchBytes,
                          &batch);
    if (s < 0 || batch.empty()) break;
    for (StoredItem& stored : batch) {
      if ((stored.item.attributes & METADATA_SECURE) == 0 || stored.sealed) {
        continue;
      }
      // After a failure the loop still runs to the end of the batch, sealing nothing more but
      // wiping the remaining clear values. The outer loop then stops on s.
      if (s >= 0) s = SealAgain(engine, key, path, stored);
      // A value kept in the clear is a secret all the same.
      sodium_memzero(stored.item.value.data(), stored.item.value.size());
    }
    after = batch.back().row;
  }
  // Reached with success only when a batch came back empty, that is, when the key's items have all
  // been gone through. After a failure part way the engine is not told that the clear items are
  // sealed.
  if (s >= 0) s = engine->ClearItemsSealed(key);
  if (s < 0) {
    view->ItemDeleted(key);  // what the engine kept is not known
    return s;
  }
  view->ItemsWritten(key);
  view->written().Sealed();
  return S_OK;
}

HRESULT AdminBaseObject::ListSecureItems(std::u16string_view path, bool open,
                                         const SecureItemVisitor& visit) {
  ClearErrorDescription();
  Target& target = target_;
  KeyId key;
  if (HRESULT s =
          LocateKey(METADATA_MASTER_ROOT_HANDLE, path, false, &target, &key);
      s < 0) {
    return s;
  }
  const std::u16string top = ChangedPath(METADATA_MASTER_ROOT_HANDLE, path);
  // The number of names in top: "A/B" has one slash and gives 2, "A" gives 1. The root's empty
  // path is set apart, as the sum would make it 1 instead of 0.
  const std::size_t depth =
      top.empty() ? 0 : 1 + std::count(top.begin(), top.end(), u'/');
  SecureItemInfo info;
  return VisitSecureItems(
      target.session->engine.get(), key, top, depth,
      [&](KeyId, const std::u16string& at, const StoredItem& stored) {
        info.path = ShownPath(at);
        info.identifier = stored.item.identifier;
        // One info serves the whole walk, so a reason left by an earlier item must go. For the
        // same reason a visitor that keeps an item's details has to copy them.
        info.unopened.clear();
        SealedForm form;
        if (!stored.sealed) {
          info.form = SecureForm::kClear;
          info.key = kNoSealKey;
        } else if (!ReadSealedForm(stored.item.value, &form)) {
          info.form = SecureForm::kDamaged;
          info.key = kNoSealKey;
        } else {
          info.form = SecureForm::kSealed;
          info.key = form.key;
          // An item that does not open does not end the listing: its reason goes to the visitor in
          // unopened, and the description Open set is cleared below.
          if (open && Open(at, stored, &info.unopened) >= 0) {
            opened_.Shrink(0);
          }
          ClearErrorDescription();
        }
        visit(info);
        return S_OK;
      });
}

HRESULT AdminBaseObject::SealSecureItems(METADATA_HANDLE handle,
                                         std::u16string_view path, bool all,
                                         std::uint64_t* sealed) {
  ClearErrorDescription();
  if (sealed == nullptr) return E_POINTER;
  *sealed = 0;
  Target& target = target_;
  KeyId key;
  if (HRESULT s = LocateKey(handle, path, true, &target, &key); s < 0) {
    return s;
  }
  SessionView& view = *target.session;
  const std::u16string top = ChangedPath(handle, path);
  const std::size_t depth =
      top.empty() ? 0 : 1 + std::count(top.begin(), top.end(), u'/');
  StoreSession* engine = view.engine.get();
  const HRESULT status = VisitSecureItems(
      engine, key, top, depth,
      [&](KeyId at, const std::u16string& at_path, const StoredItem& stored) {
        SealedForm form;
        if (stored.sealed) {
          if (!all) return S_OK;
          // The newest key is known once a key is needed: every sealed
          // item needs one.
          if (HRESULT s = UseKeys(/*to_seal=*/false); s < 0) return s;
          // Items already under the newest key are left alone, so a repeated run rewrites only
          // what is still due. A value whose form cannot be read is not skipped: SealAgain fails
          // on it, and that ends the walk with its reason.
          if (ReadSealedForm(stored.item.value, &form) &&
              form.key == keys_.newest()) {
            return S_OK;
          }
        }
        if (HRESULT s = SealAgain(engine, at, at_path, stored); s < 0) {
          return s;
        }
        view.ItemsWritten(at);
        ++*sealed;
        return S_OK;
      });
  // What the writer knows of items was learnt before these writes.
  view.written().Forget();
  // Items replaced before the failure are not undone here, and *sealed still counts them; they
  // belong to the handle's write transaction.
  if (status < 0) view.KeysChanged();
  return status;
}

HRESULT AdminBaseObject::GetSealKeys(std::vector<SealKeyId>* ids,
                                     std::string* key_file) {
  ClearErrorDescription();
  if (ids == nullptr || key_file == nullptr) return E_POINTER;
  ids->clear();
  key_file->clear();
  // Filled in before the keys are read, so that a caller told of a failure still learns which key
  // file was meant.
  if (key_source_) *key_file = key_source_->shown();
  if (HRESULT s = UseKeys(/*to_seal=*/false); s < 0) return s;
  *ids = keys_.ids();
  return S_OK;
}

HRESULT AdminBaseObject::CheckSecureItems(StoreSession* session,
                                          std::size_t max_problems,
                                          StoreCheckReport* report) {
  std::string why;
  // The visitor returns S_OK for every item, so a bad one is reported and the walk goes on; a
  // failing status comes from the walk itself.
  return VisitSecureItems(
      session, kRootKey, u"", 0,
      [&](KeyId, const std::u16string& path, const StoredItem& stored) {
        std::string line;
        SealedForm form;
        bool damaged = false;
        if (!stored.sealed) {
          line = Utf16ToUtf8(ItemNamed(stored.item.identifier, path)) +
                 " is kept in the clear, as an earlier build kept it: mbctl "
                 "upgrade seals it";
        } else if (!ReadSealedForm(stored.item.value, &form)) {
          damaged = true;
          (void)Open(path, stored, &line);
        } else if (Open(path, stored, &line) >= 0) {
          opened_.Shrink(0);
          return S_OK;
        }
        ClearErrorDescription();
        if (damaged) {
          // Counted even when the list is full: with max_problems 10, an empty list and 12 damaged
          // items, found rises by 12 while 10 lines are kept. Warnings have the same limit,
          // applied to their own list.
          ++report->found;
          if (report->problems.size() < max_problems) {
            report->problems.push_back(std::move(line));
          }
        } else {
          ++report->warned;
          if (report->warnings.size() < max_problems) {
            report->warnings.push_back(std::move(line));
          }
        }
        return S_OK;
      });
}

}  // namespace mb
