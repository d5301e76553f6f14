// The operation namespaces of an LM invoker: what they declare, how they refuse, how the file
// namespace wraps a provider's failures, and the batch run.
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "lm_invoker_test_kit.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/lm_invoker/lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/operations/batch_operations/batch_operations.hpp"
#include "zintra_ridizirad/lm_invoker/operations/data_store_operations/data_store_operations.hpp"
#include "zintra_ridizirad/lm_invoker/operations/file_operations/file_operations.hpp"

namespace zintra_ridizirad::lm_invoker {
namespace {

using exceptions::BaseInvokerError;
using exceptions::FileOperationError;
using exceptions::InvokerRuntimeError;
using exceptions::OperationUnsupportedError;
using exceptions::RidiziradValueError;
using operations::MethodSet;
using operations::batch_operations::BatchOperations;
using operations::batch_operations::BatchRequests;
using operations::batch_operations::BatchResults;
using operations::batch_operations::BatchStatusMap;
using operations::data_store_operations::DataStoreOperations;
using operations::file_operations::FileOperations;
using schema::Attachment;
using schema::AttachmentStore;
using schema::BatchStatus;
using schema::UploadedAttachment;
using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::Task;
using zintra_core::concurrency::syncify;
using zintra_core::logging::Level;
using zintra_core::logging::LogCapture;

// ---- Fakes ------------------------------------------------------------------------------------

// A provider file namespace implementing all but `download`.
class AcmeFileOperations : public FileOperations {
 public:
  using FileOperations::FileOperations;
  // The wrapped errors of the file namespace take their name from this virtual, so it ends up in
  // the bracketed message prefix and in `invoker_class_name()`. A subclass that overrides it
  // changes both.
  std::string class_name() const override { return "AcmeFileOperations"; }
  const MethodSet& supported_methods() const override {
    // The set is returned by reference, so it needs storage that outlives the call. A
    // function-local static is built on first use and then shared by all instances.
    static const MethodSet methods{"upload", "list", "delete", "retrieve"};
    return methods;
  }

  // Raised by every implemented operation when set.
  std::exception_ptr failure;
  // One entry for each call that reaches the provider level, in order. The entry is written before
  // the failure check, so failing calls are recorded too.
  std::vector<std::string> calls;

 protected:
  // A null file is recorded as "upload null" instead of being dereferenced.
  Task<UploadedAttachment> do_upload(std::shared_ptr<Attachment> file) override {
    calls.push_back("upload " + (file ? file->filename : std::string("null")));
    // The throw happens inside a coroutine body, so it surfaces when the task is awaited, not when
    // the method is called. `failure` is not cleared, so every later operation fails the same way
    // until a test replaces it.
    if (failure) std::rethrow_exception(failure);
    co_return UploadedAttachment("file-1", "acme");
  }
  Task<std::vector<UploadedAttachment>> do_list() override {
    calls.push_back("list");
    if (failure) std::rethrow_exception(failure);
    co_return std::vector<UploadedAttachment>{UploadedAttachment("file-1", "acme")};
  }
  // The parameter is taken by value because a coroutine keeps its own copy in its frame. A
  // reference could dangle if the caller passes a temporary and awaits later.
  Task<void> do_delete(UploadedAttachment file) override {
    calls.push_back("delete " + file.id);
    if (failure) std::rethrow_exception(failure);
    co_return;
  }
  Task<UploadedAttachment> do_retrieve(std::string file_id) override {
    calls.push_back("retrieve " + file_id);
    if (failure) std::rethrow_exception(failure);
    // The id is echoed back, which lets a test see that the argument arrived unchanged. Upload and
    // list return the fixed "file-1" instead.
    co_return UploadedAttachment(file_id, "acme");
  }
};

// A subclass of the provider namespace: declares no set of its own and overrides one more
// operation, which fails.
class AcmeRegionalFileOperations final : public AcmeFileOperations {
 public:
  using AcmeFileOperations::AcmeFileOperations;
  // Only the name differs from the parent here. `supported_methods()` is inherited, so the set
  // still has four entries and lacks "download", although this class overrides that operation.
  std::string class_name() const override { return "AcmeRegionalFileOperations"; }

 private:
  // The `co_return` after the throw is never reached, but it is what makes this function a
  // coroutine. Without it the exception would leave the call itself, before there was a task to
  // await.
  Task<std::shared_ptr<Attachment>> do_download(std::string) override {
    throw zintra_core::ValueError("no region");
    co_return nullptr;
  }
};

class AcmeDataStoreOperations final : public DataStoreOperations {
 public:
  using DataStoreOperations::DataStoreOperations;
  std::string class_name() const override { return "AcmeDataStoreOperations"; }
  // The set is a declaration and does not drive dispatch: "list" is named here, yet only
  // `do_create` is overridden, so awaiting `list()` still refuses.
  const MethodSet& supported_methods() const override {
    static const MethodSet methods{"create", "list", "delete", "add_file"};
    return methods;
  }

 private:
  Task<AttachmentStore> do_create(Kwargs) override {
    throw zintra_core::ValueError("quota");  // a provider's failure is not wrapped here
    co_return AttachmentStore{};
  }
};

// A provider batch namespace driven by a script: the statuses it reports in order (the last one
// repeats) and failures raised before a call succeeds. Every call and every wait is recorded.
class AcmeBatchOperations final : public BatchOperations {
 public:
  using BatchOperations::BatchOperations;
  using BatchOperations::map_batch_status;
  std::string class_name() const override { return "AcmeBatchOperations"; }
  // "list" and "cancel" are left out and have no override in this class. "invoke" is declared
  // without one too, because the inherited run is the code under test and it calls the hooks
  // below.
  const MethodSet& supported_methods() const override {
    static const MethodSet methods{"create", "status", "retrieve", "invoke"};
    return methods;
  }

  // Must never be empty: `do_status` indexes up to `size() - 1`, which would wrap around for an
  // empty vector.
  std::vector<BatchStatus> statuses{BatchStatus::FINISHED};
  // Each of the three failure lists works as a queue: a call takes the front entry and throws it,
  // and once the list is empty calls succeed. One entry therefore fails exactly one attempt.
  std::vector<std::exception_ptr> create_failures;
  std::vector<std::exception_ptr> status_failures;
  std::vector<std::exception_ptr> retrieve_failures;
  std::vector<std::string> calls;
  std::vector<double> waits;
  // The optional is kept as it came, so a test can tell hyperparameters that were not given from
  // an empty set.
  std::vector<std::optional<Kwargs>> created_with;
  // Pauses for real (through the base) instead of only recording.
  bool real_waits = false;

 protected:
  // Both records are made before any real pause, so a wait that is interrupted by a timeout is
  // still counted.
  Task<void> wait(double seconds) override {
    waits.push_back(seconds);
    calls.push_back("wait");
    if (real_waits) {
      // The call must be qualified: a plain `wait(seconds)` would dispatch back to this override
      // and recurse.
      auto paused = BatchOperations::wait(seconds);
      co_await std::move(paused);
    }
  }

 private:
  // Both the call and its hyperparameters are recorded before a scripted failure is thrown, so a
  // retried create leaves one entry per attempt.
  Task<std::string> do_create(BatchRequests requests, std::optional<Kwargs> hyperparameters) override {
    calls.push_back("create " + std::to_string(requests.size()));
    created_with.push_back(hyperparameters);
    if (!create_failures.empty()) {
      auto failure = create_failures.front();
      // The entry is removed before the rethrow because nothing after the rethrow runs. Otherwise
      // every retry would meet the same failure again.
      create_failures.erase(create_failures.begin());
      std::rethrow_exception(failure);
    }
    co_return "b1";
  }
  // A scripted failure leaves through the throw before `status_calls_` advances, so the check that
  // repeats it reads the status the failed one would have read.
  Task<BatchStatus> do_status(std::string batch_id) override {
    calls.push_back("status " + batch_id);
    if (!status_failures.empty()) {
      auto failure = status_failures.front();
      status_failures.erase(status_failures.begin());
      std::rethrow_exception(failure);
    }
    // The index is clamped so that the last status repeats. With {IN_PROGRESS, FINISHED} the first
    // call reads index 0, the second index 1, and the third min(2, 1) = 1, which is FINISHED
    // again.
    const std::size_t at = std::min(status_calls_++, statuses.size() - 1);
    co_return statuses[at];
  }
  Task<BatchResults> do_retrieve(std::string batch_id, Kwargs kwargs) override {
    // The keyword arguments are part of the entry, so a run that passes none is recorded as
    // "retrieve b1 {}".
    calls.push_back("retrieve " + batch_id + " " + kwargs.values().dump());
    if (!retrieve_failures.empty()) {
      auto failure = retrieve_failures.front();
      retrieve_failures.erase(retrieve_failures.begin());
      std::rethrow_exception(failure);
    }
    BatchResults results;
    // Indexing creates the entry when the key is missing. The two ids match those in
    // `two_requests`, but the result is fixed and does not depend on what was submitted.
    results["q1"].add_text("one");
    results["q2"].add_text("two");
    co_return results;
  }

  // Counts only the checks that returned a status. Assigning a new `statuses` script does not
  // reset it, so a test that reuses one namespace continues from the old position.
  std::size_t status_calls_ = 0;
};

// An invoker with nothing of its own; `Acme` picks the provider namespaces.
class FakeLMInvoker : public BaseLMInvoker {
 public:
  // With `acme` false the invoker keeps the default namespaces, whose operations refuse. The name
  // given here is the one that refusals quote.
  static std::shared_ptr<FakeLMInvoker> create(std::string name = "FakeLMInvoker", bool acme = false,
                                               std::optional<zintra_core::RetryConfig> retry_config = std::nullopt) {
    LMInvokerOptions options;
    options.retry_config = std::move(retry_config);
    return make<FakeLMInvoker>(std::move(name), acme, std::move(options));
  }
  FakeLMInvoker(Passkey key, std::string name, bool acme, LMInvokerOptions options)
      : BaseLMInvoker(key, schema::ModelId{schema::ModelProvider::OPENAI, "gpt-test", std::nullopt},
                      std::move(options)),
        acme_(acme) {
    // `info_` starts as the shared base information and only the class name is replaced. This lets
    // one C++ class stand in for invokers of different names.
    info_.class_name = std::move(name);
  }
  const LMInvokerClassInfo& class_info() const override { return info_; }

  // The reference cast throws `std::bad_cast` when the invoker was created with `acme` false, so a
  // test that mixes the two up fails at once instead of touching the wrong type.
  AcmeFileOperations& acme_file() { return dynamic_cast<AcmeFileOperations&>(file()); }
  AcmeBatchOperations& acme_batch() { return dynamic_cast<AcmeBatchOperations&>(batch()); }

 protected:
  // An empty array is enough, since the batch fake looks only at the number of requests and never
  // at formatted messages.
  Json format_messages(const std::vector<schema::Message>&) const override { return Json::array(); }
  Task<schema::LMOutput> do_invoke(Json, const Kwargs&, output_transformer::OutputTransformerChain*, bool) override {
    co_return schema::LMOutput();
  }
  // The choice depends on `acme_`, which is set only after the base constructor has run, so this
  // must not be called during base construction.
  std::unique_ptr<BatchOperations> make_batch_operations() override {
    if (!acme_) return BaseLMInvoker::make_batch_operations();
    // The namespace receives the invoker itself, which is how a default operation on it can refuse
    // under the invoker's name.
    return std::make_unique<AcmeBatchOperations>(*this);
  }
  std::unique_ptr<DataStoreOperations> make_data_store_operations() override {
    if (!acme_) return BaseLMInvoker::make_data_store_operations();
    return std::make_unique<AcmeDataStoreOperations>(*this);
  }
  std::unique_ptr<FileOperations> make_file_operations() override {
    if (!acme_) return BaseLMInvoker::make_file_operations();
    return std::make_unique<AcmeFileOperations>(*this);
  }

 private:
  LMInvokerClassInfo info_ = base_class_info();
  bool acme_;
};

// ---- Helpers ----------------------------------------------------------------------------------

using testing::as;
using testing::failure_of;

// The file name is the only field set, because the fake upload reads nothing else and records it
// as "upload a.txt".
std::shared_ptr<Attachment> some_file() {
  auto file = std::make_shared<Attachment>();
  file->filename = "a.txt";
  return file;
}

// ---- Supported methods ------------------------------------------------------------------------

TEST(OperationSupport, SupportedMethodsAreTheNearestDeclaredSetNeverMerged) {
  auto plain = FakeLMInvoker::create();
  auto acme = FakeLMInvoker::create("AcmeLMInvoker", true);
  // Built directly on the invoker, because the factory would give the plain provider namespace. It
  // is declared after `acme` so that it is destroyed first and never outlives the invoker it was
  // given.
  AcmeRegionalFileOperations regional(*acme);
  struct Case {
    std::string name;
    // A reference, so the virtual call reaches the real namespace without copying it. The objects
    // belong to the invokers above or to this scope and outlive the table.
    const operations::SupportedMethodsMixin& ns;
    MethodSet expected;
  };
  const std::vector<Case> cases = {
      {"plain file", plain->file(), {}},
      {"plain data store", plain->data_store(), {}},
      {"plain batch", plain->batch(), {}},
      {"provider file", acme->file(), {"upload", "list", "delete", "retrieve"}},
      {"provider data store", acme->data_store(), {"create", "list", "delete", "add_file"}},
      {"provider batch", acme->batch(), {"create", "status", "retrieve", "invoke"}},
      {"subclass declaring nothing", regional, {"upload", "list", "delete", "retrieve"}},
  };
  // The sets are compared whole, so an extra entry merged in from a base would fail just as a
  // missing one would.
  for (const auto& c : cases) EXPECT_EQ(c.ns.supported_methods(), c.expected) << c.name;
}

// ---- Accessors --------------------------------------------------------------------------------

TEST(OperationAccessors, EachNamespaceIsMadeOncePerInvokerByItsFactory) {
  // Two invokers are needed: comparing one with itself shows that the namespace is kept, and
  // comparing the two shows that it is not shared between invokers.
  auto first = FakeLMInvoker::create();
  auto second = FakeLMInvoker::create();
  // Comparing addresses proves that the second access returns the same object. Comparing contents
  // could not tell it from a fresh one.
  EXPECT_EQ(&first->batch(), &first->batch());
  EXPECT_EQ(&first->data_store(), &first->data_store());
  EXPECT_EQ(&first->file(), &first->file());
  EXPECT_NE(&first->batch(), &second->batch());
  EXPECT_NE(&first->file(), &second->file());
  EXPECT_EQ(first->file().class_name(), "FileOperations");
  EXPECT_EQ(first->data_store().class_name(), "DataStoreOperations");
  EXPECT_EQ(first->batch().class_name(), "BatchOperations");

  auto acme = FakeLMInvoker::create("AcmeLMInvoker", true);
  EXPECT_EQ(acme->file().class_name(), "AcmeFileOperations");
  EXPECT_EQ(acme->data_store().class_name(), "AcmeDataStoreOperations");
  EXPECT_EQ(acme->batch().class_name(), "AcmeBatchOperations");
}

// ---- Refusals ---------------------------------------------------------------------------------

TEST(OperationRefusals, EveryDefaultOperationRefusesWhenAwaitedNamingTheInvoker) {
  auto invoker = FakeLMInvoker::create("PlainLMInvoker");
  auto& file = invoker->file();
  auto& store = invoker->data_store();
  auto& batch = invoker->batch();
  // A filled-in store is used here while "data_store.add_file" gets an empty one, so both kinds of
  // argument are seen to refuse.
  const AttachmentStore some_store{"vs_1", "openai"};
  struct Case {
    std::string label;
    // Wrapping the call in a function delays it until the loop reaches the case, so a failure is
    // reported under its own label.
    std::function<std::exception_ptr()> await;
  };
  // The arguments are never looked at: null files and empty ids refuse alike.
  const std::vector<Case> cases = {
      {"file.upload", [&] { return failure_of(file.upload(nullptr)); }},
      {"file.list", [&] { return failure_of(file.list()); }},
      {"file.delete", [&] { return failure_of(file.delete_(UploadedAttachment("f", "x"))); }},
      {"file.retrieve", [&] { return failure_of(file.retrieve("")); }},
      {"file.download", [&] { return failure_of(file.download("f")); }},
      {"data_store.create", [&] { return failure_of(store.create(Kwargs{{"name", "docs"}})); }},
      {"data_store.list", [&] { return failure_of(store.list()); }},
      {"data_store.delete", [&] { return failure_of(store.delete_(some_store)); }},
      {"data_store.add_file", [&] { return failure_of(store.add_file(AttachmentStore{}, nullptr)); }},
      {"batch.create", [&] { return failure_of(batch.create({})); }},
      {"batch.status", [&] { return failure_of(batch.status("b1")); }},
      {"batch.retrieve", [&] { return failure_of(batch.retrieve("b1")); }},
      {"batch.list", [&] { return failure_of(batch.list()); }},
      {"batch.cancel", [&] { return failure_of(batch.cancel("b1")); }},
  };
  for (const auto& c : cases) {
    const auto failure = c.await();
    // Must stop the test: a null pointer means the operation did not fail, and there would be no
    // error to inspect below.
    ASSERT_TRUE(failure) << c.label;
    // The reference points into the exception object, which stays alive only while `failure` holds
    // it. Keep the pointer in a named variable and do not cast a temporary.
    const auto& error = as<OperationUnsupportedError>(failure);
    EXPECT_EQ(error.invoker_class_name(), "PlainLMInvoker") << c.label;
    // The label doubles as the operation name in the message: "file.upload" must appear as
    // `file.upload()`.
    EXPECT_EQ(error.message(), "[PlainLMInvoker] 'PlainLMInvoker' does not support `" + c.label +
                                   "()`. Use a provider that supports it and retry.")
        << c.label;
    EXPECT_EQ(error.code(), "ZINTRA-INF-UNSUPPORTED-OPERATION") << c.label;
  }
}

// The refusal belongs to the body of the task. The four tasks here are created and destroyed
// without being awaited, so the body never gets to throw.
TEST(OperationRefusals, CallingWithoutAwaitingDoesNotRefuse) {
  auto invoker = FakeLMInvoker::create();
  EXPECT_NO_THROW({
    auto upload = invoker->file().upload(some_file());
    auto create = invoker->data_store().create();
    auto batch = invoker->batch().create({});
    auto invoke = invoker->batch().invoke({});
  });
}

// ---- Wrapping of the file namespace -----------------------------------------------------------

TEST(OperationWrapping, ProviderFailuresBecomeTheNamespaceErrorWithTheirCause) {
  auto invoker = FakeLMInvoker::create("AcmeLMInvoker", true);
  auto& file = invoker->acme_file();
  // Common end of the expected message. The operation label goes directly before it, so it begins
  // with the closing "()`".
  const std::string tail = "()`. Retry, and if it keeps failing, report the issue with the error code.";
  struct Case {
    std::string name;
    std::exception_ptr raised;
  };
  // The cases range from library errors to a plain standard exception. The refusal counts as a
  // provider failure here because the override raised it, so it is wrapped like the rest.
  const std::vector<Case> cases = {
      {"value error", std::make_exception_ptr(zintra_core::ValueError("bad file"))},
      {"library refusal", std::make_exception_ptr(OperationUnsupportedError({.message = "no", .class_name = "X"}))},
      {"connection error", std::make_exception_ptr(zintra_core::ExternalError(
                               "httpx.ConnectError", "refused", Json::object(), {"httpx.TransportError"}))},
      {"foreign C++ error", std::make_exception_ptr(std::out_of_range("index"))},
  };
  struct Operation {
    std::string label;
    std::function<std::exception_ptr()> await;
  };
  const std::vector<Operation> operations_ = {
      {"file.upload", [&] { return failure_of(file.upload(some_file())); }},
      {"file.list", [&] { return failure_of(file.list()); }},
      {"file.delete", [&] { return failure_of(file.delete_(UploadedAttachment("f", "acme"))); }},
      {"file.retrieve", [&] { return failure_of(file.retrieve("f")); }},
  };
  // Each failure is crossed with each implemented operation, sixteen runs in all, so an operation
  // that missed the wrapping would show up by name.
  for (const auto& c : cases) {
    for (const auto& op : operations_) {
      file.failure = c.raised;
      const auto failure = op.await();
      ASSERT_TRUE(failure) << c.name << " " << op.label;
      const auto& error = as<FileOperationError>(failure);
      // A wrapped failure names the namespace class, whereas a refusal names the invoker, which
      // would be "AcmeLMInvoker" here.
      EXPECT_EQ(error.invoker_class_name(), "AcmeFileOperations") << c.name;
      EXPECT_EQ(error.message(), "[AcmeFileOperations] Failed to execute `" + op.label + tail) << c.name;
      // Comparing exception pointers checks for the same exception object, so a cause that was
      // copied or rebuilt would fail even with an equal message.
      EXPECT_EQ(error.cause(), c.raised) << c.name << " " << op.label;
      // The type name is recorded as text in the debug details as well, in the form `describe`
      // gives it.
      EXPECT_EQ(error.debug_info().value("error_type", ""),
                zintra_core::exceptions::describe(c.raised).class_name)
          << c.name;
    }
  }
}

// Wrapping the namespace's own error again would hide its message, and wrapping a cancellation
// would make it look like an ordinary failure to the code that has to stop.
TEST(OperationWrapping, OwnErrorsAndCancellationsPassUnwrapped) {
  auto invoker = FakeLMInvoker::create("AcmeLMInvoker", true);
  auto& file = invoker->acme_file();
  const std::vector<std::pair<std::string, std::exception_ptr>> same_object = {
      {"own error", std::make_exception_ptr(FileOperationError({.message = "gone", .class_name = "Acme"}))},
      {"cancellation", std::make_exception_ptr(zintra_core::CancelledError())},
  };
  for (const auto& [name, raised] : same_object) {
    file.failure = raised;
    // The comparison is by identity, so the very object that was raised must come out, not an
    // equivalent one.
    EXPECT_EQ(failure_of(file.upload(some_file())), raised) << name;
  }
  // Asio's own cancellation stays a cancellation (the runtime hands it on as CancelledError).
  file.failure = std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted));
  // Only the kind is checked, not the identity, because the error may be turned into a different
  // object on its way out.
  EXPECT_TRUE(zintra_core::exceptions::is_cancellation(failure_of(file.upload(some_file()))));
}

// The default `download` raises the same error type that gets wrapped when a provider override
// raises it. The type alone therefore does not decide; what counts is that no override exists.
TEST(OperationWrapping, AnOperationNotOverriddenRefusesUnwrapped) {
  auto invoker = FakeLMInvoker::create("AcmeLMInvoker", true);
  const auto failure = failure_of(invoker->file().download("file-1"));
  const auto& error = as<OperationUnsupportedError>(failure);
  EXPECT_EQ(error.invoker_class_name(), "AcmeLMInvoker");
  EXPECT_EQ(error.message(),
            "[AcmeLMInvoker] 'AcmeLMInvoker' does not support `file.download()`. Use a provider that supports it and "
            "retry.");
}

TEST(OperationWrapping, SuccessfulOperationsReturnTheProviderValue) {
  auto invoker = FakeLMInvoker::create("AcmeLMInvoker", true);
  auto& file = invoker->acme_file();
  // `syncify` runs the task to its end and returns its value. A failure would be thrown here and
  // fail the test.
  EXPECT_EQ(syncify(file.upload(some_file())).id, "file-1");
  EXPECT_EQ(syncify(file.list()).size(), 1u);
  // Deleting returns nothing, so the only evidence that it ran with the right file is the "delete
  // file-2" entry checked below.
  syncify(file.delete_(UploadedAttachment("file-2", "acme")));
  EXPECT_EQ(syncify(file.retrieve("file-3")).id, "file-3");
  // One entry per operation also shows that the wrapping calls the provider once and does not
  // repeat a success.
  EXPECT_EQ(file.calls, (std::vector<std::string>{"upload a.txt", "list", "delete file-2", "retrieve file-3"}));
}

// The wrapping applies to an override at any depth of inheritance and reads the class name from
// the actual object, so the parent's name must not appear.
TEST(OperationWrapping, ASubclassOverrideIsWrappedUnderItsOwnClassName) {
  auto invoker = FakeLMInvoker::create("AcmeLMInvoker", true);
  AcmeRegionalFileOperations regional(*invoker);
  const auto failure = failure_of(regional.download("file-1"));
  const auto& error = as<FileOperationError>(failure);
  EXPECT_EQ(error.invoker_class_name(), "AcmeRegionalFileOperations");
  EXPECT_EQ(error.message(),
            "[AcmeRegionalFileOperations] Failed to execute `file.download()`. Retry, and if it keeps failing, report "
            "the issue with the error code.");
  // What it inherits is wrapped once, with the label of the operation.
  regional.failure = std::make_exception_ptr(zintra_core::ValueError("inner"));
  const auto inherited = failure_of(regional.upload(some_file()));
  // The cause is the original failure. If each inheritance level wrapped again, the cause would be
  // another file error instead.
  EXPECT_EQ(as<FileOperationError>(inherited).cause(), regional.failure);
}

// Unlike the file namespace, this one lets a provider's failure through as it is, so callers see
// the provider's own type and message.
TEST(OperationWrapping, DataStoreFailuresAreNotWrapped) {
  auto invoker = FakeLMInvoker::create("AcmeLMInvoker", true);
  const auto failure = failure_of(invoker->data_store().create());
  EXPECT_EQ(as<zintra_core::ValueError>(failure).message(), "quota");
  EXPECT_FALSE(zintra_core::exceptions::describe(failure).class_name == "FileOperationError");
  // What the provider does not override still refuses naming the invoker.
  const auto refused = failure_of(invoker->data_store().list());
  EXPECT_EQ(as<OperationUnsupportedError>(refused).invoker_class_name(), "AcmeLMInvoker");
}

// ---- Batch ------------------------------------------------------------------------------------

const BatchRequests two_requests = {{"q1", std::string("Hello")}, {"q2", std::string("Bye")}};

// The expected calls fix the order of a run: one create, then checks with a wait only between
// them, then one retrieve. A final status is acted on at once, with no wait after it.
TEST(BatchInvoke, PollsUntilFinishedThenRetrievesOnce) {
  struct Case {
    std::string name;
    std::vector<BatchStatus> statuses;
    // An empty optional means that no limit applies to the polling.
    std::optional<std::int64_t> max_iterations;
    double interval;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"finished at once", {BatchStatus::FINISHED}, std::nullopt, 2.0,
       {"create 2", "status b1", "retrieve b1 {}"}},
      {"two checks in progress",
       {BatchStatus::IN_PROGRESS, BatchStatus::IN_PROGRESS, BatchStatus::FINISHED},
       std::nullopt,
       0.5,
       {"create 2", "status b1", "wait", "status b1", "wait", "status b1", "retrieve b1 {}"}},
      {"finished on the last allowed check",
       {BatchStatus::IN_PROGRESS, BatchStatus::FINISHED},
       2,
       0.0,
       {"create 2", "status b1", "wait", "status b1", "retrieve b1 {}"}},
  };
  for (const auto& c : cases) {
    // Each case needs a new invoker, because the call log and the position in the status script
    // live in the namespace and would carry over.
    auto invoker = FakeLMInvoker::create("AcmeLMInvoker", true);
    auto& batch = invoker->acme_batch();
    batch.statuses = c.statuses;
    const BatchResults results = syncify(batch.invoke(two_requests, std::nullopt, c.interval, c.max_iterations));
    EXPECT_EQ(batch.calls, c.calls) << c.name;
    // Exact comparison of doubles is fine here because the interval is passed through without
    // arithmetic. The case that finishes at once has no waits, so the loop checks nothing.
    for (double waited : batch.waits) EXPECT_EQ(waited, c.interval) << c.name;
    ASSERT_EQ(results.size(), 2u) << c.name;
    EXPECT_EQ(results.at("q1").text(), "one") << c.name;
    EXPECT_EQ(results.at("q2").text(), "two") << c.name;
  }
}

// Giving up does not lose the batch: it already exists at the provider, so its id is in both the
// message and the debug details for a later check.
TEST(BatchInvoke, LimitAndStatusErrorsNameTheNamespaceAndCarryTheBatchId) {
  const std::string limit_tail = ". Increase the maximum iterations or check the batch status later.";
  struct Case {
    std::string name;
    std::vector<BatchStatus> statuses;
    std::optional<std::int64_t> max_iterations;
    std::vector<std::string> calls;
    std::string message;
  };
  // An unfinished check is followed by a wait even when it was the last one allowed: a limit of 2
  // gives two checks and two waits before the error. With a limit of 0 or -3 the batch is still
  // created but never checked, even if it has finished. Any status other than in progress or
  // finished ends the run at once.
  const std::vector<Case> cases = {
      {"limit of two", {BatchStatus::IN_PROGRESS}, 2,
       {"create 2", "status b1", "wait", "status b1", "wait"},
       "Batch 'b1' reached the maximum number of iterations: 2" + limit_tail},
      {"limit of zero", {BatchStatus::IN_PROGRESS}, 0, {"create 2"},
       "Batch 'b1' reached the maximum number of iterations: 0" + limit_tail},
      {"negative limit", {BatchStatus::FINISHED}, -3, {"create 2"},
       "Batch 'b1' reached the maximum number of iterations: -3" + limit_tail},
      {"failed", {BatchStatus::IN_PROGRESS, BatchStatus::FAILED}, std::nullopt,
       {"create 2", "status b1", "wait", "status b1"},
       "Batch 'b1' ended with status: <BatchStatus.FAILED: 'failed'>. Submit the batch again and retry."},
      {"expired", {BatchStatus::EXPIRED}, std::nullopt, {"create 2", "status b1"},
       "Batch 'b1' ended with status: <BatchStatus.EXPIRED: 'expired'>. Submit the batch again and retry."},
      {"canceling", {BatchStatus::CANCELING}, 5, {"create 2", "status b1"},
       "Batch 'b1' ended with status: <BatchStatus.CANCELING: 'canceling'>. Submit the batch again and retry."},
      {"unknown", {BatchStatus::UNKNOWN}, std::nullopt, {"create 2", "status b1"},
       "Batch 'b1' ended with status: <BatchStatus.UNKNOWN: 'unknown'>. Submit the batch again and retry."},
  };
  for (const auto& c : cases) {
    auto invoker = FakeLMInvoker::create("AcmeLMInvoker", true);
    auto& batch = invoker->acme_batch();
    batch.statuses = c.statuses;
    // The capture has to exist before the run starts, or the error logged during it would be
    // missed. One per case keeps the count at one.
    LogCapture logs;
    const auto failure = failure_of(batch.invoke(two_requests, std::nullopt, 1.0, c.max_iterations));
    const auto& error = as<InvokerRuntimeError>(failure);
    // This error arises in the run itself, so it carries the namespace name and not the invoker's.
    EXPECT_EQ(error.invoker_class_name(), "AcmeBatchOperations") << c.name;
    EXPECT_EQ(error.message(), "[AcmeBatchOperations] " + c.message) << c.name;
    EXPECT_EQ(error.debug_info().value("batch_id", ""), "b1") << c.name;
    EXPECT_EQ(batch.calls, c.calls) << c.name;
    const auto errors = logs.texts(Level::error);
    ASSERT_EQ(errors.size(), 1u) << c.name;
    // The log must hold the verbose text of the very error that was raised, so that the two can be
    // matched.
    EXPECT_EQ(errors[0], "LM batch invocation failed:\n" + error.verbose()) << c.name;
  }
}

// Both runs use the same namespace, so `created_with` grows to two entries. The second run still
// finishes at once because the status script repeats its last entry.
TEST(BatchInvoke, HyperparametersReachCreateUnchanged) {
  auto invoker = FakeLMInvoker::create("AcmeLMInvoker", true);
  auto& batch = invoker->acme_batch();
  syncify(batch.invoke(two_requests));
  syncify(batch.invoke(two_requests, Kwargs{{"temperature", 0.5}}));
  ASSERT_EQ(batch.created_with.size(), 2u);
  // Nothing given must stay nothing: turning it into an empty set would remove the difference for
  // the provider.
  EXPECT_FALSE(batch.created_with[0].has_value());
  ASSERT_TRUE(batch.created_with[1].has_value());
  EXPECT_EQ(batch.created_with[1]->values(), (Json{{"temperature", 0.5}}));
}

// `invoke` itself is not refused on a plain namespace. It runs and fails at its first step, which
// is why the message names `batch.create()` and why the failure is logged as that of a run.
TEST(BatchInvoke, OnAPlainNamespaceTheCreateRefusalIsLoggedAndRaised) {
  auto invoker = FakeLMInvoker::create("PlainLMInvoker");
  LogCapture logs;
  const auto failure = failure_of(invoker->batch().invoke(two_requests));
  const auto& error = as<OperationUnsupportedError>(failure);
  EXPECT_EQ(error.message(),
            "[PlainLMInvoker] 'PlainLMInvoker' does not support `batch.create()`. Use a provider that supports it "
            "and retry.");
  const auto errors = logs.texts(Level::error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "LM batch invocation failed:\n" + error.verbose());
}

TEST(BatchInvoke, LibraryErrorsPassUnchangedAndOthersAreResolved) {
  auto invoker = FakeLMInvoker::create("AcmeLMInvoker", true);
  auto& batch = invoker->acme_batch();

  // A request refused by validation stays a value error (not a runtime error).
  const auto refused = std::make_exception_ptr(RidiziradValueError("Bad request."));
  // A single entry fails only the first run. It is used up there, so the second run below gets
  // past the create and reaches the status check.
  batch.create_failures = {refused};
  EXPECT_EQ(failure_of(batch.invoke(two_requests)), refused);

  // A raw failure of the provider layer comes out typed, naming the invoker.
  batch.status_failures = {std::make_exception_ptr(std::runtime_error("socket closed"))};
  const auto failure = failure_of(batch.invoke(two_requests));
  const auto& error = as<BaseInvokerError>(failure);
  // Resolving an unknown failure goes by the invoker's name, unlike the limit and status errors,
  // which use the namespace's.
  EXPECT_EQ(error.invoker_class_name(), "AcmeLMInvoker");
  EXPECT_FALSE(zintra_core::exceptions::is_cancellation(failure));
}

TEST(BatchInvoke, FailuresOnceTheBatchExistsCarryItsId) {
  // Makes a new exception for every case, so details added to one error during a run cannot show
  // up in another case.
  const auto provider_error = [] {
    return std::make_exception_ptr(zintra_core::ExternalError(
        "openai.InternalServerError", "Error code: 500", Json{{"status_code", 500}}, {"openai.APIStatusError"}));
  };
  struct Case {
    std::string name;
    // The setup is a function because the namespace it changes is only created later, inside the
    // loop.
    std::function<void(AcmeBatchOperations&)> fail;
    // Empty when no id can be known: the id is the result of the create, so a failed create has
    // none to report.
    std::optional<std::string> batch_id;
  };
  const std::vector<Case> batch_id_cases = {
      {"a failed create: no batch yet", [&](AcmeBatchOperations& b) { b.create_failures = {provider_error()}; },
       std::nullopt},
      {"a failed status check", [&](AcmeBatchOperations& b) { b.status_failures = {provider_error()}; }, "b1"},
      {"a failed retrieve", [&](AcmeBatchOperations& b) { b.retrieve_failures = {provider_error()}; }, "b1"},
      {"a raw failure of a results read",
       [&](AcmeBatchOperations& b) { b.retrieve_failures = {std::make_exception_ptr(std::runtime_error("reset"))}; },
       "b1"},
      {"a library error of the retrieve",
       [&](AcmeBatchOperations& b) { b.retrieve_failures = {std::make_exception_ptr(RidiziradValueError("Bad ids."))}; },
       "b1"},
  };
  for (const auto& c : batch_id_cases) {
    SCOPED_TRACE(c.name);
    auto invoker = FakeLMInvoker::create("AcmeLMInvoker", true);
    auto& batch = invoker->acme_batch();
    batch.statuses = {BatchStatus::FINISHED};
    c.fail(batch);
    LogCapture logs;
    const auto failure = failure_of(batch.invoke(two_requests));
    const auto& error = as<zintra_core::BaseError>(failure);
    if (c.batch_id) {
      EXPECT_EQ(error.debug_info().value("batch_id", ""), *c.batch_id);
      // The logged verbose form of an invoker error shows it too.
      const auto errors = logs.texts(Level::error);
      ASSERT_EQ(errors.size(), 1u);
      // The text is checked only for errors of the invoker family. For others the debug details
      // and the single log entry are all that is verified.
      if (dynamic_cast<const BaseInvokerError*>(&error)) {
        EXPECT_NE(errors[0].find("batch_id: " + *c.batch_id), std::string::npos) << errors[0];
      }
    } else {
      // The key must be absent, not merely empty, so that a reader does not take it for a batch
      // with a blank id.
      EXPECT_FALSE(error.debug_info().contains("batch_id"));
    }
  }
}

// Repeating the whole run after a failed check would create a second batch and do the work twice,
// so each step is retried separately.
TEST(BatchInvoke, RetriesRepeatTheFailedCallAndNeverSubmitTheBatchAgain) {
  zintra_core::RetryConfig config;
  // Two retries allow three attempts per step. The two status failures use them up exactly, while
  // the create has already spent one of its own, so a budget shared by the whole run would not be
  // enough.
  config.max_retries = 2;
  // No delay and no jitter keep the test fast and its outcome fixed.
  config.base_delay = 0.0;
  config.jitter = false;
  auto invoker = FakeLMInvoker::create("AcmeLMInvoker", true, config);
  auto& batch = invoker->acme_batch();
  const auto transient = [] {
    return std::make_exception_ptr(exceptions::ProviderRateLimitError({.message = "slow down"}));
  };
  batch.create_failures = {transient()};
  // Failed checks do not advance the script, so the third check reads IN_PROGRESS, a wait follows,
  // and the fourth reads FINISHED. That makes four status entries with one wait before the last.
  batch.status_failures = {transient(), transient()};
  batch.statuses = {BatchStatus::IN_PROGRESS, BatchStatus::FINISHED};
  const BatchResults results = syncify(batch.invoke(two_requests, std::nullopt, 0.0));
  EXPECT_EQ(results.size(), 2u);
  // The create that failed before the batch existed is repeated; the status failures repeat only
  // the check.
  EXPECT_EQ(batch.calls, (std::vector<std::string>{"create 2", "create 2", "status b1", "status b1", "status b1",
                                                   "wait", "status b1", "retrieve b1 {}"}));
}

TEST(BatchInvoke, TheTimeoutBoundsTheWholeRunAndNamesTheBatch) {
  zintra_core::RetryConfig config;
  // Polls far shorter than the limit, so that several fit in it even on a loaded machine: a limit
  // that bounded each call instead of the run would never fire.
  config.timeout = 0.25;
  auto invoker = FakeLMInvoker::create("AcmeLMInvoker", true, config);
  auto& batch = invoker->acme_batch();
  // The single status repeats for ever and no iteration limit is passed, so only the timeout can
  // end this run.
  batch.statuses = {BatchStatus::IN_PROGRESS};
  // A wait that is only recorded returns at once, so real pauses are needed for time to pass
  // between the checks.
  batch.real_waits = true;
  LogCapture logs;
  const auto failure = failure_of(batch.invoke(two_requests, std::nullopt, 0.002));
  const auto& timeout = as<zintra_core::TimeoutError>(failure);
  EXPECT_EQ(timeout.message(), "The operation timed out after 0.25 seconds.");
  // The details are compared whole: the batch id is the one thing added to the timeout error.
  EXPECT_EQ(as<zintra_core::BaseError>(failure).debug_info(), (Json{{"batch_id", "b1"}}));
  // More than one wait shows that the limit was reached across several polls and not inside a
  // single call.
  EXPECT_GT(batch.waits.size(), 1u);
  // A timeout leaves the run without the error log entry that other failures get.
  EXPECT_TRUE(logs.texts(Level::error).empty());
}

TEST(BatchInvoke, CancellationPassesUnloggedAndTheWaitYieldsForZero) {
  auto invoker = FakeLMInvoker::create("AcmeLMInvoker", true);
  auto& batch = invoker->acme_batch();
  LogCapture logs;
  // Raised from the status check, so the batch exists by then, and still the cancellation must
  // come out as a cancellation and not as a provider failure.
  batch.status_failures = {std::make_exception_ptr(zintra_core::CancelledError())};
  const auto cancelled = failure_of(batch.invoke(two_requests));
  EXPECT_TRUE(zintra_core::exceptions::is_cancellation(cancelled)) << zintra_core::exceptions::describe(cancelled).class_name << ": " << zintra_core::exceptions::describe(cancelled).message;
  EXPECT_TRUE(logs.texts(Level::error).empty());

  // With real waits of 0 s two polls run beside another task: each wait lets it in.
  batch.calls.clear();
  batch.real_waits = true;
  // The cancelled check threw before the counter moved, so this script is read from its first
  // entry: two waits, then finished.
  batch.statuses = {BatchStatus::IN_PROGRESS, BatchStatus::IN_PROGRESS, BatchStatus::FINISHED};
  std::vector<std::string> order;
  // These lambdas capture by reference and are coroutines, so the lambda objects must outlive
  // their tasks. `both` lives until `syncify` returns, and the inner two live in its frame until
  // the gather is done.
  auto both = [&]() -> Task<void> {
    auto run = [&]() -> Task<void> {
      auto results = batch.invoke(two_requests, std::nullopt, 0.0);
      co_await std::move(results);
      order.push_back("batch done");
    };
    auto other = [&]() -> Task<void> {
      order.push_back("other ran");
      co_return;
    };
    std::vector<Task<void>> tasks;
    // The batch task goes in first on purpose: if its waits did not give way, it would be expected
    // to finish before the other task had run.
    tasks.push_back(run());
    tasks.push_back(other());
    auto gathered = zintra_core::concurrency::parallel_gather(std::move(tasks));
    co_await std::move(gathered);
  };
  syncify(both());
  // The second task gets in before the batch is done, which it can do only if a wait of 0 s really
  // suspends. A shortcut that skipped the pause for zero would reverse the order.
  EXPECT_EQ(order, (std::vector<std::string>{"other ran", "batch done"}));
}

TEST(BatchStatusMapping, KnownWordsMapAndOthersWarnAsUnknown) {
  auto invoker = FakeLMInvoker::create("AcmeLMInvoker", true);
  auto& batch = invoker->acme_batch();
  // An entry may have no status. Such a word is treated just like one missing from the table: it
  // maps to UNKNOWN and is warned about.
  const BatchStatusMap table = {{"in_progress", BatchStatus::IN_PROGRESS},
                                {"ended", BatchStatus::FINISHED},
                                {"validating", std::nullopt}};
  struct Case {
    std::string word;
    BatchStatus expected;
    std::optional<std::string> warning;
  };
  // The quoting in the warning adapts to the word: single quotes normally, double quotes when the
  // word contains an apostrophe, as in "it's new".
  const std::vector<Case> cases = {
      {"ended", BatchStatus::FINISHED, std::nullopt},
      {"in_progress", BatchStatus::IN_PROGRESS, std::nullopt},
      {"validating", BatchStatus::UNKNOWN,
       "Found unknown processing status: 'validating'. Assigning 'BatchStatus.UNKNOWN'."},
      {"it's new", BatchStatus::UNKNOWN,
       "Found unknown processing status: \"it's new\". Assigning 'BatchStatus.UNKNOWN'."},
  };
  for (const auto& c : cases) {
    // A new capture per case keeps the warnings of an earlier word from being counted again.
    LogCapture logs;
    EXPECT_EQ(batch.map_batch_status(c.word, table), c.expected) << c.word;
    const auto warnings = logs.texts(Level::warning);
    if (c.warning) {
      // Compares the full list, so a second warning for the same word would fail as well.
      EXPECT_EQ(warnings, std::vector<std::string>{*c.warning}) << c.word;
    } else {
      EXPECT_TRUE(warnings.empty()) << c.word;
    }
  }
}

}  // namespace
}  // namespace zintra_ridizirad::lm_invoker
