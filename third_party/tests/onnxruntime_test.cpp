// Smoke test of the packaged ONNX Runtime: the library loads, reports the
// version we pin, and runs a model made here with Debian's python3-onnx.
// Plain C++ on purpose: this program does not link base.

#include <onnxruntime_cxx_api.h>

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Y = X * 2 + 1 over float [1, 3]. Opset 13 is old enough for Debian's onnx
// and any runtime we would ship.
constexpr const char* kMakeModel = R"(
import sys
import onnx
from onnx import TensorProto, helper

x = helper.make_tensor_value_info("X", TensorProto.FLOAT, [1, 3])
y = helper.make_tensor_value_info("Y", TensorProto.FLOAT, [1, 3])
two = helper.make_tensor("two", TensorProto.FLOAT, [], [2.0])
one = helper.make_tensor("one", TensorProto.FLOAT, [], [1.0])
nodes = [
    helper.make_node("Mul", ["X", "two"], ["doubled"]),
    helper.make_node("Add", ["doubled", "one"], ["Y"]),
]
graph = helper.make_graph(nodes, "affine", [x], [y], initializer=[two, one])
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
onnx.checker.check_model(model)
onnx.save(model, sys.argv[1])
)";

class TempDir {
public:
    TempDir() {
        std::string name = (fs::temp_directory_path() / "onnxruntime-test-XXXXXX").string();
        if (::mkdtemp(name.data()) != nullptr) path_ = name;
    }
    ~TempDir() {
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Runs Debian's interpreter by absolute path: the first python3 on PATH may
// lack the onnx module. Answers the exit status, or -1.
int run_python(const std::string& script, const fs::path& argument) {
    std::vector<std::string> args = {"/usr/bin/python3", "-c", script, argument.string()};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(OnnxRuntime, ReportsThePinnedVersion) {
    const std::string_view version = OrtGetApiBase()->GetVersionString();
    EXPECT_TRUE(version.starts_with("1.29.")) << version;
    EXPECT_NE(OrtGetApiBase()->GetApi(ORT_API_VERSION), nullptr);
}

TEST(OnnxRuntime, RunsAModelMadeByPythonOnnx) {
    const TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const fs::path model = dir.path() / "affine.onnx";
    ASSERT_EQ(run_python(kMakeModel, model), 0);

    const Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "onnxruntime_test");
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(1);
    Ort::Session session(env, model.c_str(), options);

    const Ort::AllocatorWithDefaultOptions allocator;
    ASSERT_EQ(session.GetInputCount(), 1u);
    ASSERT_EQ(session.GetOutputCount(), 1u);
    EXPECT_STREQ(session.GetInputNameAllocated(0, allocator).get(), "X");
    EXPECT_STREQ(session.GetOutputNameAllocated(0, allocator).get(), "Y");

    std::array<float, 3> input = {1.5f, -2.0f, 0.0f};
    const std::array<std::int64_t, 2> shape = {1, 3};
    const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    const Ort::Value input_tensor =
        Ort::Value::CreateTensor<float>(memory, input.data(), input.size(), shape.data(), shape.size());
    const char* input_names[] = {"X"};
    const char* output_names[] = {"Y"};
    auto outputs = session.Run(Ort::RunOptions{nullptr}, input_names, &input_tensor, 1, output_names, 1);

    ASSERT_EQ(outputs.size(), 1u);
    const auto info = outputs[0].GetTensorTypeAndShapeInfo();
    EXPECT_EQ(info.GetShape(), (std::vector<std::int64_t>{1, 3}));
    const float* y = outputs[0].GetTensorData<float>();
    EXPECT_FLOAT_EQ(y[0], 4.0f);
    EXPECT_FLOAT_EQ(y[1], -3.0f);
    EXPECT_FLOAT_EQ(y[2], 1.0f);
}

// The C++ API reports failures by throwing; our wrappers must catch at the call.
TEST(OnnxRuntime, RefusesAFileThatIsNotAModel) {
    const TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const fs::path bogus = dir.path() / "bogus.onnx";
    std::ofstream(bogus) << "not a model";

    const Ort::Env env(ORT_LOGGING_LEVEL_FATAL, "onnxruntime_test");
    EXPECT_THROW(Ort::Session(env, bogus.c_str(), Ort::SessionOptions{}), Ort::Exception);
}

}  // namespace
