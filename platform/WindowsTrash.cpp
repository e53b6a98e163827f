/*
 * Moves one file or folder to the Recycle Bin and reports failure rather than accept a permanent
 * delete. moveToTrash turns the path into the form the shell parses, checks it and runs recycle on
 * a thread of its own. recycle queues a single delete with a RecycleOnlySink attached; the shell
 * calls the sink during PerformOperations, and its flags then decide between success and an error
 * text. Last, moveToTrash checks that the item has really left its place.
 */
#include "platform/WindowsTrash.h"

#include "platform/WindowsPath.h"

#include <windows.h>
#include <shellapi.h>
#include <shobjidl.h>

#include <atomic>
#include <cstdio>
#include <system_error>
#include <thread>

namespace Nobrel::Platform {

namespace {

// Gives the system's message followed by the hex code, as in "Access is denied. (0x80070005)", or
// the code alone when there is no message.
std::string hresultText(HRESULT result)
{
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(result));
    std::string text = WindowsPath::errorText(static_cast<unsigned long>(result));
    // errorText ends with the code in decimal; an HRESULT reads better in hex.
    const std::size_t open = text.rfind(" (error ");
    if (open != std::string::npos)
        text.erase(open);
    // What is left is only a number without a message, so the hex code replaces it.
    if (text.rfind("error ", 0) == 0)
        return code;
    return text + " (" + code + ")";
}

/// Watches the one delete of an operation: it cancels a delete that would not
/// recycle, and tells whether the item reached the bin.
class RecycleOnlySink final : public IFileOperationProgressSink
{
public:
    bool refusedDestroy() const { return _refusedDestroy; }
    bool deleted() const { return _deleted; }
    bool recycled() const { return _recycled; }
    HRESULT deleteResult() const { return _deleteResult; }

    // By COM's rules the pointer handed out carries a reference of its own, which the receiver
    // releases.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override
    {
        if (!object)
            return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IFileOperationProgressSink))
        {
            *object = static_cast<IFileOperationProgressSink*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++_references; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        // The count is kept in a local because no member may be read after delete this.
        const ULONG left = --_references;
        if (left == 0)
            delete this;
        return left;
    }

    HRESULT STDMETHODCALLTYPE PreDeleteItem(DWORD flags, IShellItem*) override
    {
        // Without this flag the shell is about to destroy the item (no bin on
        // that drive, or too large for it): a failure here cancels the delete.
        if (!(flags & TSF_DELETE_RECYCLE_IF_POSSIBLE))
        {
            // Remembered so that recycle can name the real reason instead of a bare "cancelled".
            _refusedDestroy = true;
            return HRESULT_FROM_WIN32(ERROR_CANCELLED);
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE PostDeleteItem(DWORD, IShellItem*, HRESULT result, IShellItem* newlyCreated) override
    {
        // Kept because the outcome of the item itself is reported here, apart from the result of
        // the whole operation.
        _deleteResult = result;
        _deleted = SUCCEEDED(result);
        // No item in the bin after a delete that succeeded: it was destroyed.
        _recycled = _deleted && newlyCreated != nullptr;
        return S_OK;
    }

    // The callbacks from here on have nothing to decide, as recycle queues one delete and nothing
    // else; S_OK lets the operation go on.
    HRESULT STDMETHODCALLTYPE StartOperations() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE FinishOperations(HRESULT) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE PreRenameItem(DWORD, IShellItem*, LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE PostRenameItem(DWORD, IShellItem*, LPCWSTR, HRESULT, IShellItem*) override
    {
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE PreMoveItem(DWORD, IShellItem*, IShellItem*, LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE PostMoveItem(DWORD, IShellItem*, IShellItem*, LPCWSTR, HRESULT, IShellItem*) override
    {
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE PreCopyItem(DWORD, IShellItem*, IShellItem*, LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE PostCopyItem(DWORD, IShellItem*, IShellItem*, LPCWSTR, HRESULT, IShellItem*) override
    {
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE PreNewItem(DWORD, IShellItem*, LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE PostNewItem(DWORD, IShellItem*, LPCWSTR, LPCWSTR, DWORD, HRESULT, IShellItem*) override
    {
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE UpdateProgress(UINT, UINT) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE ResetTimer() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE PauseTimer() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE ResumeTimer() override { return S_OK; }

private:
    // Private, so that the object can only live on the heap and end through Release.
    ~RecycleOnlySink() = default;

    // Starts at one for the creator, whose reference recycle gives back through Released.
    std::atomic<ULONG> _references{1};
    bool _refusedDestroy = false;
    bool _deleted = false;
    bool _recycled = false;
    HRESULT _deleteResult = S_OK;
};

/// Releases a COM interface when it goes out of scope.
template <typename Interface> struct Released
{
    Interface* pointer = nullptr;
    ~Released()
    {
        if (pointer)
            pointer->Release();
    }
};

/// The shell's delete of one item with recycling only; runs on a thread that
/// is in no apartment yet.
bool recycle(const std::wstring& item, const std::string& shown, std::string& error)
{
    // A failed start must not be balanced by CoUninitialize, hence the early return below.
    const HRESULT initialised = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    if (FAILED(initialised))
    {
        error = "cannot trash " + shown + ": COM is not available: " + hresultText(initialised);
        return false;
    }
    bool ok = false;
    {
        // The inner block makes these three release their interfaces before CoUninitialize runs;
        // ok stands outside it to outlive them.
        Released<IFileOperation> operation;
        Released<IShellItem> shellItem;
        Released<RecycleOnlySink> sink;
        HRESULT result = ::CoCreateInstance(CLSID_FileOperation, nullptr, CLSCTX_ALL, IID_IFileOperation,
                                            reinterpret_cast<void**>(&operation.pointer));
        if (SUCCEEDED(result))
        {
            // No dialogs or progress window may appear, since nobody is there to answer them on
            // this thread.
            const DWORD quiet = FOF_ALLOWUNDO | FOF_NOCONFIRMATION | FOF_NOCONFIRMMKDIR | FOF_NOERRORUI | FOF_SILENT |
                                FOF_WANTNUKEWARNING;
            // FOFX_RECYCLEONDELETE is Windows 8's word for FOF_ALLOWUNDO; an
            // older shell refuses the flag and knows only the other.
            result = operation.pointer->SetOperationFlags(quiet | FOFX_RECYCLEONDELETE | FOFX_EARLYFAILURE);
            if (FAILED(result))
                result = operation.pointer->SetOperationFlags(quiet);
        }
        // Each step runs only if the one before succeeded, so result holds the first failure and
        // the check below reports it.
        if (SUCCEEDED(result))
            result = ::SHCreateItemFromParsingName(item.c_str(), nullptr, IID_IShellItem,
                                                   reinterpret_cast<void**>(&shellItem.pointer));
        if (SUCCEEDED(result))
        {
            // Our own reference keeps the sink alive after the operation has finished with it, so
            // its flags can still be read.
            sink.pointer = new RecycleOnlySink();
            result = operation.pointer->DeleteItem(shellItem.pointer, sink.pointer);
        }
        if (FAILED(result))
        {
            error = "cannot trash " + shown + ": the Recycle Bin cannot be used: " + hresultText(result);
        }
        else
        {
            result = operation.pointer->PerformOperations();
            // PerformOperations can return success although something was cancelled, so the abort
            // flag has to be asked for separately.
            BOOL aborted = FALSE;
            operation.pointer->GetAnyOperationsAborted(&aborted);
            // The order of the checks matters: a refused delete may also show up as aborted or
            // failed, and the precise reason must win. In the general case the item's own error
            // comes first, then the operation's; an abort without either is shown as cancelled,
            // 0x800704C7.
            if (sink.pointer->refusedDestroy())
                error = "cannot trash " + shown + ": the Recycle Bin cannot take it (it would be deleted for good)";
            else if (sink.pointer->deleted() && !sink.pointer->recycled())
                error = "cannot trash " + shown + ": the shell deleted it for good instead of recycling it";
            else if (FAILED(result) || aborted || FAILED(sink.pointer->deleteResult()))
                error = "cannot trash " + shown + ": " +
                        hresultText(FAILED(sink.pointer->deleteResult()) ? sink.pointer->deleteResult()
                                    : FAILED(result)                    ? result
                                                                        : HRESULT_FROM_WIN32(ERROR_CANCELLED));
            else
                ok = true;
        }
    }
    ::CoUninitialize();
    return ok;
}

} // namespace

// The cheap checks come first, so a bad, missing or overlong path fails before a thread is
// started. Each false return leaves a reason in error, and success leaves it empty.
bool WindowsTrash::moveToTrash(const std::string& path, std::string& error) const
{
    error.clear();
    // The shell parses display names: no "\\?\" form, and '\' only.
    std::wstring item = WindowsPath::forFileCall(path);
    // The UNC form is tested first because it also begins with the shorter prefix:
    // "\\?\UNC\server\share\a.txt" becomes "\\server\share\a.txt", while "\\?\C:\a.txt" just loses
    // four characters.
    if (item.rfind(L"\\\\?\\UNC\\", 0) == 0)
        item = L"\\\\" + item.substr(8);
    else if (item.rfind(L"\\\\?\\", 0) == 0)
        item = item.substr(4);
    // Trailing separators would leave the name below empty. Stopping at three characters keeps
    // "C:\" whole.
    while (item.size() > 3 && item.back() == L'\\')
        item.pop_back();
    // Needs something after the root: "C:\a" has four characters and passes, "C:\" has three and
    // is refused, so a whole drive is never handed to the shell.
    const bool drive = item.size() > 3 && item[1] == L':' && item[2] == L'\\';
    const bool unc = item.size() > 2 && item[0] == L'\\' && item[1] == L'\\';
    const std::size_t slash = item.rfind(L'\\');
    // The last component; "." or ".." there would mean the folder itself or its parent, not an
    // item by name.
    const std::wstring name = slash == std::wstring::npos ? item : item.substr(slash + 1);
    if ((!drive && !unc) || name.empty() || name == L"." || name == L"..")
    {
        error = "cannot trash " + path + ": not an absolute path of an item";
        return false;
    }
    // The file calls take this form, both here and in the check after the delete; the shell gets
    // item.
    const std::wstring longForm = WindowsPath::forFileCall(path);
    if (::GetFileAttributesW(longForm.c_str()) == INVALID_FILE_ATTRIBUTES)
    {
        error = "cannot trash " + path + ": " + WindowsPath::errorText(::GetLastError());
        return false;
    }
    // MAX_PATH is 260 and counts the terminating zero, so 259 characters is the longest path let
    // through. The length that counts is that of the shortened form.
    if (item.size() >= MAX_PATH)
    {
        error = "cannot trash " + path + ": its path is too long for the Recycle Bin";
        return false;
    }

    bool recycled = false;
    try
    {
        // A new thread has no COM apartment yet, so recycle can choose its own whatever the
        // caller's thread uses. Capturing by reference works because join waits for the end before
        // the locals are read or go away.
        std::thread worker([&] { recycled = recycle(item, path, error); });
        worker.join();
    }
    catch (const std::system_error& failure)
    {
        // Thrown when the thread cannot be started; nothing has been deleted then.
        error = "cannot trash " + path + ": no thread for the shell: " + failure.what();
        return false;
    }
    // recycle has already written the reason to error.
    if (!recycled)
        return false;
    // Trashed means gone from its place; whatever the shell said, an item still
    // there was not taken.
    if (::GetFileAttributesW(longForm.c_str()) != INVALID_FILE_ATTRIBUTES)
    {
        error = "cannot trash " + path + ": it is still there after the Recycle Bin took it";
        return false;
    }
    return true;
}

} // namespace Nobrel::Platform
