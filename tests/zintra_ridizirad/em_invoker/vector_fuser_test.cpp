// The vector fusers against NumPy's results (tests/data/vector_fuser/goldens.json, bit for bit),
// the builder's refusals, and to_vector, the reader of provider vectors.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "support/test_data.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/exceptions/arithmetic.hpp"
#include "zintra_core/text/base64.hpp"
#include "zintra_core/text/json_loads.hpp"
#include "zintra_ridizirad/em_invoker/vector_fuser/package.hpp"
#include "zintra_ridizirad/em_invoker/vector_fuser/vector_fuser.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"

namespace zintra_ridizirad::em_invoker {
namespace {

using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::concurrency::syncify;

// Runs the vector fusers and the readers of provider vectors through tables of cases and checks
// either the value returned or the class and text of the error. Golden cases hold doubles as
// hexadecimal bit patterns; from_bits turns them into numbers, golden_fuser makes the fuser, and
// bits_of compares the result without rounding. The later tables feed to_vector, checked_vector,
// checked_float32_vector, check_vector_shapes and IndexPlacement, where a null error field marks a
// row that must be accepted. provider_failure turns a thrown ProviderInternalError into text, so
// one comparison serves both outcomes. The tests share no mutable state and can run in any order.
double from_bits(const Json& hex) {
  return std::bit_cast<double>(static_cast<std::uint64_t>(std::stoull(hex.get<std::string>(), nullptr, 16)));
}

// Comparing bits tells 0.0 from -0.0, which == calls equal, and lets a NaN match the same NaN,
// which == never does. For example, 1.0 becomes 0x3ff0000000000000.
std::uint64_t bits_of(double x) { return std::bit_cast<std::uint64_t>(x); }

// Reads the whole file into memory before parsing. A path that cannot be opened leaves the text
// empty, so the trouble first shows at Json::parse and not at the open.
Json fuser_goldens() {
  std::ifstream in(zintra_test_support::test_data_path("vector_fuser/goldens.json"));
  std::stringstream text;
  text << in.rdbuf();
  return Json::parse(text.str());
}

// The fuser a golden case names: built through build_vector_fuser when it says so, else made
// directly.
std::shared_ptr<BaseVectorFuser> golden_fuser(const Json& golden) {
  // A "build" entry goes through the public builder, by text or by enum member, so that the
  // builder's own refusals can be golden cases too. When both keys are present, "text" wins.
  if (golden.contains("build")) {
    const Json& build = golden["build"];
    // Missing kwargs become an empty Kwargs, so both builder calls below take the same argument.
    Kwargs kwargs = build.contains("kwargs") ? Kwargs::from_json(build["kwargs"]) : Kwargs();
    if (build.contains("text")) return build_vector_fuser(build["text"].get<std::string>(), kwargs);
    // Only "AVERAGE" maps to "average"; another member name is read as "sum". A golden case for a
    // third kind needs its own mapping here.
    return build_vector_fuser(zintra_core::enums::from_value<schema::VectorFuserType>(
                                  build["member"] == "AVERAGE" ? "average" : "sum"),
                              kwargs);
  }
  // Without "build", "sum" is the one name tested; another name falls through to the average
  // fuser.
  if (golden["fuser"] == "sum") return std::make_shared<SumVectorFuser>();
  // Missing weights and an empty weight list are different cases: the first takes the default
  // constructor, the second goes to the constructor below as an empty vector.
  if (!golden.contains("weights")) return std::make_shared<AverageVectorFuser>();
  return std::make_shared<AverageVectorFuser>(golden["weights"].get<std::vector<double>>());
}

TEST(VectorFuserGoldens, EveryCaseMatchesNumPyToTheLastBit) {
  const Json goldens = fuser_goldens();
  // Guards against a passing run over a golden file that has lost its cases, since the loop below
  // would check nothing for an empty list.
  ASSERT_GE(goldens["cases"].size(), 20u);
  for (const Json& golden : goldens["cases"]) {
    SCOPED_TRACE(golden["name"].get<std::string>());
    std::vector<Vector> vectors;
    for (const Json& row : golden["vectors"]) {
      Vector vector;
      for (const Json& x : row) vector.push_back(from_bits(x));
      vectors.push_back(std::move(vector));
    }
    const Json& expect = golden["expect"];
    // Construction and fusing share one try block, because a golden error may come from either.
    // The exception is kept and judged after the block, where it is compared with the expected
    // one.
    std::exception_ptr error;
    Vector fused;
    try {
      auto fuser = golden_fuser(golden);
      // In a case with "build", golden_fuser does not read the top-level weights, so this
      // comparison shows that the ones in kwargs reached the fuser. The cast also proves that the
      // builder chose the average fuser.
      if (golden.contains("weights")) {
        const auto* average = dynamic_cast<const AverageVectorFuser*>(fuser.get());
        ASSERT_NE(average, nullptr);
        EXPECT_EQ(average->weights(), golden["weights"].get<std::vector<double>>());
      }
      fused = syncify(fuser->fuse(vectors));
    } catch (...) {
      error = std::current_exception();
    }
    // An expected outcome holds either "error" with "message", or "vector". The continue keeps
    // error cases away from the vector comparison below.
    if (expect.contains("error")) {
      // Must be an ASSERT: describe needs a stored exception, and error is null when nothing was
      // thrown.
      ASSERT_TRUE(error) << "expected " << expect["error"];
      const auto described = zintra_core::exceptions::describe(error);
      EXPECT_EQ(described.class_name, expect["error"].get<std::string>());
      EXPECT_EQ(described.message, expect["message"].get<std::string>());
      continue;
    }
    // The streamed text is evaluated only when the assertion fails, so describe is not called with
    // a null pointer here.
    ASSERT_FALSE(error) << zintra_core::exceptions::describe(error).message;
    // Stops on a size mismatch, so that index j in the loop below stays inside the expected vector
    // too.
    ASSERT_EQ(fused.size(), expect["vector"].size());
    for (std::size_t j = 0; j < fused.size(); ++j)
      EXPECT_EQ(bits_of(fused[j]), bits_of(from_bits(expect["vector"][j]))) << "position " << j;
  }
}

// One pair of vectors serves the three weight errors and is compared with its first value at the
// end, so a fuser that scaled its input in place would be noticed.
TEST(VectorFuser, ErrorsKeepTheirTypesAndTheCallersVectors) {
  // The kinds callers catch: the library's typed errors, and Python's for NumPy's failures.
  const std::vector<Vector> pair = {{1.0, 2.0}, {5.0, 6.0}};
  // The weights add up to 1.0 + -1.0 = 0, so the weighted mean would divide by zero.
  EXPECT_THROW(syncify(AverageVectorFuser({{1.0, -1.0}}).fuse(pair)), zintra_core::ArithmeticError);
  // The vector type is spelled out to pass an empty list of weights. The error expected is the
  // core ValueError, while one weight for two vectors, below, gives the library's own type.
  EXPECT_THROW(syncify(AverageVectorFuser(std::vector<double>{}).fuse(pair)), zintra_core::ValueError);
  EXPECT_THROW(syncify(AverageVectorFuser({{0.5}}).fuse(pair)), exceptions::RidiziradValueError);
  EXPECT_THROW(syncify(SumVectorFuser().fuse({})), exceptions::RidiziradValueError);
  // A bad vector is reported before the weights are looked at.
  EXPECT_THROW(syncify(AverageVectorFuser({{1.0}}).fuse({{1.0, 2.0}, {3.0}})), exceptions::RidiziradValueError);
  EXPECT_EQ(pair, (std::vector<Vector>{{1.0, 2.0}, {5.0, 6.0}}));
}

TEST(VectorFuser, BaseFuserRefusesToFuse) {
  // Overrides nothing, so the call reaches the base class's fuse. It also keeps the base class
  // instantiable through a plain subclass: a pure virtual method there would stop this from
  // compiling.
  struct Delegating : BaseVectorFuser {};
  try {
    // An exception of another type is not caught below; it leaves the test body and GoogleTest
    // reports it as a failure.
    syncify(Delegating().fuse({{1.0}}));
    FAIL() << "expected RidiziradNotImplementedError";
  } catch (const exceptions::RidiziradNotImplementedError& error) {
    EXPECT_EQ(error.message(), "This functionality is not implemented. Override it in a subclass.");
  }
}

TEST(VectorFuser, TypeTableListsAverageThenSum) {
  // An ASSERT, since the lines below index entries 0 and 1. The order of the table is part of what
  // is checked.
  ASSERT_EQ(VECTOR_FUSER_TYPE_MAP.size(), 2u);
  EXPECT_EQ(VECTOR_FUSER_TYPE_MAP[0].first, schema::VectorFuserType::AVERAGE);
  EXPECT_EQ(VECTOR_FUSER_TYPE_MAP[0].second.class_name, "AverageVectorFuser");
  EXPECT_EQ(VECTOR_FUSER_TYPE_MAP[1].first, schema::VectorFuserType::SUM);
  EXPECT_EQ(build_vector_fuser(schema::VectorFuserType::SUM)->class_name(), std::string("SumVectorFuser"));
}

TEST(ToVector, ReadsNumbersAndRefusesEverythingElse) {
  struct Row {
    const char* name;
    Json value;
    Vector expected;
    // Null means that the value must be read and equal expected; otherwise expected is left empty
    // and not compared.
    const char* error_class;
    // For ProviderInternalError a part of the text to be found; for other classes the whole text
    // without the suffix below.
    std::string message;
  };
  const std::string suffix = ". Provide numeric vectors and retry.";
  // Where a list stands decides the error: as the first element it makes the whole value "a list
  // of lists", but after a number it is reported as one non-numeric element. The integer
  // 9007199254740992 is 2^53, the end of the range in which a double holds each integer exactly.
  // Non-finite values are built in code or through json_loads, because standard JSON text has no
  // literal for them; 1e400 is too large for a double and must be refused as non-finite.
  const std::vector<Row> rows = {
      {"integers", Json::parse("[1, -2, 9007199254740992]"), {1.0, -2.0, 9007199254740992.0}, nullptr, ""},
      {"floats", Json::parse("[0.25, -1.5e-3, 1e300]"), {0.25, -1.5e-3, 1e300}, nullptr, ""},
      {"empty list", Json::array(), {}, "ProviderInternalError",
       "The provider returned no usable embedding vector for input 3 (an empty list). Try again later."},
      {"bool", Json::parse("[1.0, true]"), {}, "RidiziradTypeError", "Vector contains non-numeric element: True"},
      {"text", Json::parse("[1.0, \"x\"]"), {}, "RidiziradTypeError", "Vector contains non-numeric element: 'x'"},
      {"null", Json::parse("[null]"), {}, "RidiziradTypeError", "Vector contains non-numeric element: None"},
      {"nested list", Json::parse("[[1.0, 2.0]]"), {}, "ProviderInternalError",
       "The provider returned no usable embedding vector for input 3 (a list of lists). Try again later."},
      {"list after a number", Json::parse("[1.0, [2.0]]"), {}, "RidiziradTypeError",
       "Vector contains non-numeric element: [2.0]"},
      // An outside value is quoted within a bound, however long.
      {"long text", Json::array({1.0, std::string(300, 'x')}), {}, "RidiziradTypeError",
       "Vector contains non-numeric element: '" + std::string(200, 'x') + " ... [cut: 300 bytes in all]'"},
      {"not a list", Json::parse("{\"embedding\": [1.0]}"), {}, "ProviderInternalError",
       "The provider returned no usable embedding vector for input 3 (an object). Try again later."},
      {"null value", Json(nullptr), {}, "ProviderInternalError",
       "The provider returned no usable embedding vector for input 3 (null). Try again later."},
      {"string", Json("AAAA"), {}, "ProviderInternalError",
       "The provider returned no usable embedding vector for input 3 (a string). Try again later."},
      {"NaN", Json::array({1.0, std::nan("")}), {}, "ProviderInternalError",
       "The provider returned no usable embedding vector for input 3 (a non-finite number). Try again later."},
      {"infinity", Json::array({HUGE_VAL, 1.0}), {}, "ProviderInternalError",
       "The provider returned no usable embedding vector for input 3 (a non-finite number). Try again later."},
      {"minus infinity", Json::array({1.0, -HUGE_VAL}), {}, "ProviderInternalError",
       "The provider returned no usable embedding vector for input 3 (a non-finite number). Try again later."},
      {"1e400 on the wire", zintra_core::text::json_loads("[0.5, 1e400]"), {}, "ProviderInternalError",
       "The provider returned no usable embedding vector for input 3 (a non-finite number). Try again later."},
      {"NaN literal on the wire", zintra_core::text::json_loads("[NaN, 0.5]"), {}, "ProviderInternalError",
       "The provider returned no usable embedding vector for input 3 (a non-finite number). Try again later."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      // The 3 is the input's position, which the expected messages repeat as "input 3".
      Vector read = to_vector(row.value, 3);
      EXPECT_EQ(row.error_class, nullptr) << "expected " << row.error_class;
      EXPECT_EQ(read, row.expected);
    } catch (...) {
      const auto described = zintra_core::exceptions::describe(std::current_exception());
      // Ends the test when a row that should be read has thrown; comparing the class name with a
      // null pointer below would be undefined.
      ASSERT_NE(row.error_class, nullptr) << described.message;
      EXPECT_EQ(described.class_name, row.error_class);
      const std::string message = row.message;
      if (described.class_name == "ProviderInternalError") {
        // Invoker errors add their class and debug information around the message.
        EXPECT_NE(described.message.find(message), std::string::npos) << described.message;
      } else {
        EXPECT_EQ(described.message,
                  message.starts_with("Vector contains") ? message + suffix : message);
      }
    }
  }
}

// Catches ProviderInternalError alone, so another exception type escapes and fails the test. "no
// error" matches none of the expected fragments, which makes a missing exception fail at the find.
std::string provider_failure(const std::function<void()>& run) {
  try {
    run();
  } catch (const exceptions::ProviderInternalError& error) {
    return error.what();
  }
  return "no error";
}

// `count` numbers k / 4 (exact as float32 too), `odd` at `at` when given.
Vector quarters(std::size_t count, std::size_t at = 0, double odd = 0.0) {
  Vector out;
  // Values start at -1.0 and rise by 0.25, so quarters(8) ends at 0.75. Multiples of a quarter
  // this small survive the trip through float32 unchanged, which the equality checks below rely
  // on.
  for (std::size_t k = 0; k < count; ++k) out.push_back(static_cast<double>(k) / 4.0 - 1.0);
  // 0.0 stands for "no odd value". A NaN passes the test, because NaN != 0.0 is true.
  if (at < count && odd != 0.0) out[at] = odd;
  return out;
}

// The numbers as the little-endian float32 bytes of a base64 embedding.
std::vector<unsigned char> float32_bytes(const Vector& values) {
  std::vector<unsigned char> out;
  for (const double value : values) {
    const auto raw = std::bit_cast<std::uint32_t>(static_cast<float>(value));
    // Shifting puts the lowest byte first whatever the machine's own byte order: 1.0 is 0x3f800000
    // and comes out as 00 00 80 3f.
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<unsigned char>(raw >> (8 * b)));
  }
  return out;
}

// The decoded vector as it is, or to_vector's error: both checks, the one of widened numbers and
// the one that widens float32 bytes, over short vectors and long ones (a non-finite number in the
// part read several at a time, or in the rest).
TEST(CheckedVector, RefusesEmptyAndNonFiniteDecodedVectors) {
  struct Row {
    const char* name;
    Vector values;
    const char* kind;  // nullptr: accepted
  };
  // The lengths cover both paths of a block-wise reader. With blocks of four or eight numbers,
  // position 3 of eleven lies in a block and positions 8 and 10 lie in the rest; 1537 leaves one
  // number over. The base64 rows are decoded while the table is built, outside provider_failure,
  // so the decoder has to hand over a NaN without throwing.
  const Row rows[] = {
      {"finite", {0.5, -1.0}, nullptr},
      {"empty", {}, "an empty list"},
      {"NaN", {0.5, std::nan("")}, "a non-finite number"},
      {"infinity", {HUGE_VAL}, "a non-finite number"},
      // float32 NaN (0x7fc00000, little-endian) as a base64 embedding carries it.
      {"base64 float32 NaN", zintra_core::text::decode_float32_base64("AACAPwAAwH8="), "a non-finite number"},
      {"empty base64", zintra_core::text::decode_float32_base64(""), "an empty list"},
      {"long finite", quarters(1537), nullptr},
      {"eight finite", quarters(8), nullptr},
      {"NaN fourth of eleven", quarters(11, 3, std::nan("")), "a non-finite number"},
      {"infinity ninth of eleven", quarters(11, 8, HUGE_VAL), "a non-finite number"},
      {"minus infinity last of eleven", quarters(11, 10, -HUGE_VAL), "a non-finite number"},
      {"NaN first of 1,536", quarters(1536, 0, std::nan("")), "a non-finite number"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<unsigned char> bytes = float32_bytes(row.values);
    if (!row.kind) {
      EXPECT_EQ(checked_vector(row.values, 1), row.values);
      // Accepted rows hold only numbers that float32 represents exactly, so widening must give
      // back equal doubles.
      EXPECT_EQ(checked_float32_vector(bytes.data(), row.values.size(), 1), row.values);
      continue;
    }
    // One expected text serves both functions: they must word the refusal alike and name the input
    // passed as 1.
    const std::string expected = std::string("no usable embedding vector for input 1 (") + row.kind + ")";
    const std::string text = provider_failure([&] { checked_vector(row.values, 1); });
    EXPECT_NE(text.find(expected), std::string::npos) << text;
    // For the empty rows the count is 0 and data() may be null, so the refusal has to come from
    // the count, before a byte is read.
    const std::string widened = provider_failure([&] { checked_float32_vector(bytes.data(), row.values.size(), 1); });
    EXPECT_NE(widened.find(expected), std::string::npos) << widened;
  }
}

TEST(CheckedVector, OneAnswerHasOneDimensionAndNoEmptyVector) {
  struct Row {
    const char* name;
    std::vector<Vector> vectors;
    const char* message;  // nullptr: accepted
  };
  // Dimensions are compared with input 0: in "third longer" the message names inputs 0 and 2.
  // Emptiness is reported in its own words, even where two empty vectors agree in size or an empty
  // one differs from the first. No vectors at all is accepted.
  const Row rows[] = {
      {"same dimension", {{1.0, 2.0}, {3.0, 4.0}}, nullptr},
      {"none", {}, nullptr},
      {"second shorter", {{1.0, 2.0}, {3.0}}, "different dimensions in one answer (2 for input 0, 1 for input 1)"},
      {"third longer", {{1.0}, {2.0}, {3.0, 4.0}}, "different dimensions in one answer (1 for input 0, 2 for input 2)"},
      {"first empty", {{}, {}}, "no usable embedding vector for input 0 (an empty list)"},
      {"second empty", {{1.0}, {}}, "no usable embedding vector for input 1 (an empty list)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string text = provider_failure([&] { check_vector_shapes(row.vectors); });
    if (!row.message) {
      EXPECT_EQ(text, "no error");
    } else {
      EXPECT_NE(text.find(row.message), std::string::npos) << text;
    }
  }
}

TEST(IndexPlacement, VectorsGoWhereTheirIndexSays) {
  struct Row {
    const char* name;
    Json data;  // the reply's items; item i carries the vector {i}
    std::vector<Vector> expected;
    const char* message;  // nullptr: placed
  };
  // In "reordered", items 0, 1 and 2 carry {0}, {1} and {2} with indexes 2, 0 and 1, so item 1
  // lands first and the result is {1}, {2}, {0}. Indexes must be given by all items or by none, be
  // integers (1.0 and true are refused), and lie below the item count: index 2 in a list of 2 is
  // out of range.
  const Row rows[] = {
      {"no index: list order", Json::parse(R"([{}, {}, {}])"), {{0.0}, {1.0}, {2.0}}, nullptr},
      {"in order", Json::parse(R"([{"index": 0}, {"index": 1}])"), {{0.0}, {1.0}}, nullptr},
      {"reordered", Json::parse(R"([{"index": 2}, {"index": 0}, {"index": 1}])"), {{1.0}, {2.0}, {0.0}}, nullptr},
      {"duplicate", Json::parse(R"([{"index": 0}, {"index": 0}])"), {}, "index 0 given twice"},
      {"gap", Json::parse(R"([{"index": 0}, {"index": 2}])"), {}, "index 2 in a list of 2"},
      {"one without", Json::parse(R"([{"index": 1}, {}])"), {}, "item 1 has no index"},
      {"in order, then one without", Json::parse(R"([{"index": 0}, {}])"), {}, "item 1 has no index"},
      {"in order, then a fraction", Json::parse(R"([{"index": 0}, {"index": 1.0}])"), {}, "item 1 has an index that is not"},
      {"negative", Json::parse(R"([{"index": -1}, {"index": 0}])"), {}, "item 0 has an index that is not"},
      {"text", Json::parse(R"([{"index": "0"}, {"index": 1}])"), {}, "item 0 has an index that is not"},
      {"fraction", Json::parse(R"([{"index": 0.5}, {"index": 1}])"), {}, "item 0 has an index that is not"},
      {"bool", Json::parse(R"([{"index": 0}, {"index": true}])"), {}, "item 1 has an index that is not"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh object for each row, since it gathers the indexes over the calls to note.
    IndexPlacement placement;
    std::vector<Vector> vectors;
    for (const Json& item : row.data) {
      // Called once per item in reply order, before place. It runs outside provider_failure, so a
      // bad index must be remembered here and reported only by place.
      placement.note(item);
      // size() is read before the push, so item i gets the vector {i}, and the result shows where
      // each item went.
      vectors.push_back({static_cast<double>(vectors.size())});
    }
    if (!row.message) {
      EXPECT_EQ(placement.place(vectors), row.expected);
      continue;
    }
    const std::string text = provider_failure([&] { placement.place(vectors); });
    EXPECT_NE(text.find("embedding vectors at unusable positions"), std::string::npos) << text;
    EXPECT_NE(text.find(row.message), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace zintra_ridizirad::em_invoker
