/*
 * Tests the compute Program wrapper against a live GL context: source composition with defines and
 * named include definitions, deferred compilation, typed uniform setting, image units and
 * dispatch. Most tests follow one pattern. They create a program, deferred when an include is
 * still missing, then add includes, bind images and dispatch. A memoryBarrier follows, and the
 * downloaded Image is checked value by value. The error tests compare exact exception messages,
 * and where a message embeds the driver's compile log, the expected log is produced by compiling
 * the same composed text directly through infoLogOf.
 */
#include <velquari/GL/Functions.h>
#include <velquari/GL/Image.h>
#include <velquari/GL/Program.h>

#include "GlTest.h"

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>

using namespace Velquari;
using namespace Velquari::GL;
using Velquari::GL::Testing::exceptionMessage;
using Velquari::GL::Testing::GlTest;

namespace
{
	/// Writes (x, y, z, local invocation index) of every invocation inside the image; LAYERED
	/// selects a 3-D image.
	const char* const idShader = R"glsl(
#version 450 core
layout(local_size_x = 8, local_size_y = 4, local_size_z = 2) in;
#if LAYERED
layout(rgba32i) uniform writeonly iimage3D u_ids;
#else
layout(rgba32i) uniform writeonly iimage2D u_ids;
#endif
void main()
{
	ivec3 p = ivec3(gl_GlobalInvocationID);
#if LAYERED
	if (any(greaterThanEqual(p, imageSize(u_ids))))
		return;
	imageStore(u_ids, p, ivec4(p, int(gl_LocalInvocationIndex)));
#else
	if (p.z > 0 || any(greaterThanEqual(p.xy, imageSize(u_ids))))
		return;
	imageStore(u_ids, p.xy, ivec4(p, int(gl_LocalInvocationIndex)));
#endif
}
)glsl";

	// Rounds the division up so the work groups cover the whole extent. For example, groups(37, 8)
	// = (37 + 7) / 8 = 5 groups, which is 40 invocations, and the shader's bounds check drops the
	// last 3. size must be positive.
	int groups(int extent, int size) { return (extent + size - 1) / size; }

	/// The composed text compiled directly, for the compiler's own info log.
	std::string infoLogOf(const std::string& source, const IncludeDefinitions& includes = {})
	{
		// Composes with no defines, as the error tests create their programs, so this log can
		// equal the one Program puts in its exception.
		const std::string text = composeShaderSource(source, "", includes).text;
		const char* p = text.c_str();
		GLuint shader = glCreateShader(GL_COMPUTE_SHADER);
		glShaderSource(shader, 1, &p, nullptr);
		glCompileShader(shader);
		// Zero-filled so that an empty log gives an empty string; anything past 4096 bytes is cut
		// off.
		char log[4096] = {};
		glGetShaderInfoLog(shader, sizeof log, nullptr, log);
		// Only the log text is needed, so the shader object is deleted before returning.
		glDeleteShader(shader);
		return log;
	}
}

// The parameter is the number of slices, so one test body covers both the 2-D and the layered
// variant of idShader.
class ProgramIds : public GlTest, public ::testing::WithParamInterface<int>
{
};

TEST_P(ProgramIds, EveryInvocationWritesItsGlobalIdExactly)
{
	const int slices = GetParam();
	// 37 x 23 is not a multiple of the 8 x 4 work group, so the edge groups are partial and the
	// shader's bounds check is exercised; each pixel has 4 int channels for x, y, z and the local
	// index.
	const ImageDescriptor descriptor(PixelType::Int32, 37, 23, slices, 4);
	Image image(descriptor);
	// A single slice selects the iimage2D variant; more slices select iimage3D.
	auto program = Program::createCompute(idShader, slices > 1 ? "#define LAYERED 1" : "#define LAYERED 0");
	EXPECT_EQ(program->workGroupSize(), Eigen::Vector3i(8, 4, 2));
	EXPECT_EQ(program->bindImage("u_ids", image, Access::WriteOnly), 0);
	// With 1 slice there is one z group whose z = 1 invocations return early on p.z > 0; with 5
	// slices there are 3 groups covering z 0..5, and z = 5 is dropped by the size check.
	program->dispatchCompute(groups(37, 8), groups(23, 4), groups(slices, 2));
	program->unbindImages();
	// Makes the shader's image stores visible before download reads the texture.
	memoryBarrier(Barrier::All);

	auto result = image.download();
	const auto& ids = dynamic_cast<const TypedImage<std::int32_t>&>(*result);
	int wrong = 0;
	for (int z = 0; z < slices; ++z)
		for (int y = 0; y < 23; ++y)
			for (int x = 0; x < 37; ++x)
			{
				// This is the local invocation index for an 8 x 4 x 2 group: local z * 32 + local
				// y * 8 + local x. For example, pixel (13, 6, 3) has local (5, 2, 1) and index 32
				// + 16 + 5 = 53.
				const int local = (z % 2) * 32 + (y % 4) * 8 + x % 8;
				const bool ok = ids.at(x, y, z, 0) == x && ids.at(x, y, z, 1) == y && ids.at(x, y, z, 2) == z &&
				                ids.at(x, y, z, 3) == local;
				// Every wrong pixel is counted, but only the first four are printed, so that a
				// broken dispatch does not flood the output.
				if (!ok && ++wrong < 5)
					ADD_FAILURE() << "pixel (" << x << ", " << y << ", " << z << ") holds (" << ids.at(x, y, z, 0)
					              << ", " << ids.at(x, y, z, 1) << ", " << ids.at(x, y, z, 2) << ", "
					              << ids.at(x, y, z, 3) << ")";
			}
	EXPECT_EQ(wrong, 0);
}

INSTANTIATE_TEST_SUITE_P(Slices, ProgramIds, ::testing::Values(1, 5));

using ProgramTest = GlTest;

TEST_F(ProgramTest, IncludesAreSubstitutedBeforeCompiling)
{
	const char* source = R"glsl(
#version 450 core
layout(local_size_x = 1) in;
layout(r32f) uniform writeonly image2D u_out;
#include "value"
void main() { imageStore(u_out, ivec2(0, 0), vec4(value())); }
)glsl";
	// Deferred, because compiling now would fail on the undefined "value" include.
	auto program = Program::createCompute(source, "", Program::DeferCompilation);
	// The first definition leaves the nested include open: compiling now would fail.
	EXPECT_TRUE(program->addAbstractIncludeDefinition(
	    "value", "#include \"base\"\nfloat value() { return 2.0 * base(); }", Program::DeferCompilation));
	// Added without deferral, this definition closes the include chain, so it compiles and returns
	// true.
	EXPECT_TRUE(program->addAbstractIncludeDefinition("base", "float base() { return 21.0; }"));
	// Returns false because the source never reaches "unused", yet the definition is still stored,
	// as the next check counts three.
	EXPECT_FALSE(program->addAbstractIncludeDefinition("unused", "float unused() { return 0.0; }"));
	EXPECT_EQ(program->includes().size(), 3u);

	Image image(ImageDescriptor(PixelType::Float, 1, 1));
	program->bindImage("u_out", image, Access::WriteOnly);
	program->dispatchCompute(1);
	memoryBarrier(Barrier::All);
	// value() = 2 * base() = 2 * 21 = 42.
	EXPECT_EQ(dynamic_cast<TypedImage<float>&>(*image.download()).at(0, 0), 42.0f);

	// A changed definition recompiles; an unchanged one keeps the program object.
	const unsigned int before = program->id();
	program->addAbstractIncludeDefinition("base", "float base() { return 21.0; }");
	EXPECT_EQ(program->id(), before);
	// Only a changed text triggers a recompile, which gives a new program object id; the image is
	// bound again before the next dispatch.
	program->addAbstractIncludeDefinition("base", "float base() { return 0.5; }");
	EXPECT_NE(program->id(), before);
	program->bindImage("u_out", image, Access::WriteOnly);
	program->dispatchCompute(1);
	memoryBarrier(Barrier::All);
	// 2 * 0.5 = 1.
	EXPECT_EQ(dynamic_cast<TypedImage<float>&>(*image.download()).at(0, 0), 1.0f);
}

TEST_F(ProgramTest, TheDeferredFlowEnablesBeforeTheIncludeIsDefined)
{
	// Create deferred, enable, define the include, set its arguments, bind, dispatch, unbind, disable.
	const char* source = R"glsl(
#version 450 core
layout(local_size_x = 8, local_size_y = 8) in;
layout(rg32f) uniform writeonly image2D u_map;
#include "transform"
void main()
{
	ivec2 p = ivec2(gl_GlobalInvocationID.xy);
	if (any(greaterThanEqual(p, imageSize(u_map))))
		return;
	imageStore(u_map, p, vec4(transformPoint(vec2(p)), 0.0, 0.0));
}
)glsl";
	auto program = Program::createCompute(source, "", Program::DeferCompilation);
	// The program is made current while it is still uncompiled; the check after the include shows
	// that the recompiled program is the one current afterwards.
	program->enable();
	EXPECT_TRUE(program->addAbstractIncludeDefinition(
	    "transform", "uniform vec2 u_scale;\nvec2 transformPoint(vec2 p) { return p * u_scale; }",
	    Program::DeferCompilation));
	// u_scale exists only once the include is compiled in; a double vector is accepted for a vec2
	// uniform.
	EXPECT_TRUE(program->setArgument("u_scale", Eigen::Vector2d(0.5, -2.0)));
	GLint current = 0;
	glGetIntegerv(GL_CURRENT_PROGRAM, &current);
	EXPECT_EQ(GLuint(current), program->id());

	// Two float channels, matching the rg32f layout of u_map; 13 x 9 is not a multiple of the 8 x
	// 8 group.
	Image map(ImageDescriptor(PixelType::Float, 13, 9, 1, 2));
	program->bindImage("u_map", map, Access::WriteOnly);
	// ceil(13 / 8) = 2 and ceil(9 / 8) = 2 groups, the same as groups(13, 8) and groups(9, 8).
	program->dispatchCompute(int(std::ceil(13 * 0.125f)), int(std::ceil(9 * 0.125f)), 1);
	program->unbindImages();
	program->disable();
	glGetIntegerv(GL_CURRENT_PROGRAM, &current);
	// After disable, no program is current.
	EXPECT_EQ(current, 0);
	memoryBarrier(Barrier::All);

	auto result = map.download();
	const auto& positions = dynamic_cast<const TypedImage<float>&>(*result);
	for (int y = 0; y < 9; ++y)
		for (int x = 0; x < 13; ++x)
		{
			// transformPoint scales by (0.5, -2), so pixel (x, y) holds (0.5 x, -2 y).
			EXPECT_EQ(positions.at(x, y, 0, 0), 0.5f * x) << x << ", " << y;
			EXPECT_EQ(positions.at(x, y, 0, 1), -2.0f * y) << x << ", " << y;
		}
}

TEST_F(ProgramTest, ACompileErrorCarriesTheInfoLogWithTheSourcesLineNumbers)
{
	const std::string source = "#version 450 core\n"
	                           "layout(local_size_x = 1) in;\n"
	                           "void main()\n"
	                           "{\n"
	                           "\tundeclaredVariable = 1;\n"
	                           "}\n";
	const std::string log = infoLogOf(source);
	ASSERT_FALSE(log.empty());
	EXPECT_NE(log.find("0:5("), std::string::npos) << log;
	// The message lists every source string by number and name, then appends the compiler's log
	// unchanged.
	EXPECT_EQ(exceptionMessage<std::runtime_error>([&] { Program::createCompute(source); }),
	          "GL::Program: compilation of the compute shader failed (source strings: 0 source):\n" + log);
}

TEST_F(ProgramTest, ACompileErrorInAnIncludeNamesItsSourceString)
{
	const std::string source = "#version 450 core\nlayout(local_size_x = 1) in;\n#include \"broken\"\nvoid main() {}\n";
	// The error is on the include's second line, after the comment line.
	const IncludeDefinitions includes = {{"broken", "// fine\nfloat f() { return undeclared; }\n"}};
	const std::string log = infoLogOf(source, includes);
	EXPECT_NE(log.find("1:2("), std::string::npos) << log;
	auto program = Program::createCompute(source, "", Program::DeferCompilation);
	// Adding the definition without deferral compiles at once, so the compile error is thrown from
	// addAbstractIncludeDefinition.
	EXPECT_EQ(exceptionMessage<std::runtime_error>(
	              [&] { program->addAbstractIncludeDefinition("broken", includes.at("broken")); }),
	          "GL::Program: compilation of the compute shader failed (source strings: 0 source, 1 broken):\n" + log);
}

TEST_F(ProgramTest, ALinkErrorCarriesTheLinkersLog)
{
	// A compute shader without a work-group size compiles but does not link.
	const std::string message =
	    exceptionMessage<std::runtime_error>([] { Program::createCompute("#version 450 core\nvoid main() {}\n"); });
	const std::string prefix = "GL::Program: linking the compute program failed:\n";
	// Only the prefix is fixed; the linker's own text follows it and is merely required to be
	// non-empty.
	ASSERT_EQ(message.substr(0, prefix.size()), prefix) << message;
	EXPECT_GT(message.size(), prefix.size());
}

TEST_F(ProgramTest, AMissingIncludeFailsOnlyWhenCompiling)
{
	auto program = Program::createCompute("#include \"later\"\nvoid main() {}", "", Program::DeferCompilation);
	// Creation was deferred, so the undefined include is reported only by compile(), naming the
	// line in the main source.
	EXPECT_EQ(exceptionMessage<std::runtime_error>([&] { program->compile(); }),
	          "GL::Program: no definition for #include \"later\" (line 1 of source)");
}

TEST_F(ProgramTest, InvalidIncludeNamesAreRefused)
{
	auto program = Program::createCompute("void main() {}", "", Program::DeferCompilation);
	// The names tested are empty, one holding a quote and one holding a line break.
	for (const std::string name : {"", "a\"b", "a\nb"})
		EXPECT_EQ(exceptionMessage<std::invalid_argument>([&] { program->addAbstractIncludeDefinition(name, "x"); }),
		          "GL::Program: invalid include name \"" + name +
		              "\": it must be non-empty, without quotes or line breaks");
}

namespace
{
	/// Writes every uniform's components, in declaration order, into a row of floats.
	const char* const uniformShader = R"glsl(
#version 450 core
layout(local_size_x = 1) in;
layout(r32f) uniform writeonly image2D u_out;
uniform int u_int;
uniform uint u_uint;
uniform bool u_bool;
uniform float u_float;
uniform double u_double;
uniform vec2 u_vec2;
uniform vec3 u_vec3;
uniform vec4 u_vec4;
uniform dvec3 u_dvec3;
uniform ivec2 u_ivec2;
uniform ivec3 u_ivec3;
uniform ivec4 u_ivec4;
uniform mat4 u_mat4;
uniform dmat4 u_dmat4;
uniform float u_array[3];
int k = 0;
void put(float v) { imageStore(u_out, ivec2(k++, 0), vec4(v)); }
void main()
{
	put(float(u_int)); put(float(u_uint)); put(u_bool ? 1.0 : 0.0); put(u_float);
	put(float((u_double - 1.0) * 1099511627776.0));
	put(u_vec2.x); put(u_vec2.y);
	put(u_vec3.x); put(u_vec3.y); put(u_vec3.z);
	put(u_vec4.x); put(u_vec4.y); put(u_vec4.z); put(u_vec4.w);
	for (int i = 0; i < 3; ++i) put(float((u_dvec3[i] - 1.0) * 1099511627776.0));
	put(float(u_ivec2.x)); put(float(u_ivec2.y));
	put(float(u_ivec3.x)); put(float(u_ivec3.y)); put(float(u_ivec3.z));
	put(float(u_ivec4.x)); put(float(u_ivec4.y)); put(float(u_ivec4.z)); put(float(u_ivec4.w));
	for (int c = 0; c < 4; ++c)
		for (int r = 0; r < 4; ++r)
			put(u_mat4[c][r]);
	for (int c = 0; c < 4; ++c)
		for (int r = 0; r < 4; ++r)
			put(float(u_dmat4[c][r]));
	for (int i = 0; i < 3; ++i) put(u_array[i]);
}
)glsl";

	// One uniform to set: name labels failures, set returns setArgument's result, and expected
	// holds the floats the shader writes for that uniform, in put order.
	struct UniformCase
	{
		const char* name;
		std::function<bool(Program&)> set;
		std::vector<float> expected;
	};

	// Entry (r, c) is 10 r + c, so each written value shows where it came from; for example, m(2,
	// 3) = 23.
	Eigen::Matrix4f testMatrix()
	{
		Eigen::Matrix4f m;
		for (int r = 0; r < 4; ++r)
			for (int c = 0; c < 4; ++c)
				m(r, c) = float(10 * r + c);
		return m;
	}

	// Matches the shader's loop order, which is column outer and row inner.
	std::vector<float> columnMajor(const Eigen::Matrix4f& m)
	{
		std::vector<float> v;
		for (int c = 0; c < 4; ++c)
			for (int r = 0; r < 4; ++r)
				v.push_back(m(r, c));
		return v;
	}
}

TEST_F(ProgramTest, UniformsOfEveryTypeReachTheShader)
{
	// Doubles hold 1 + k * 2^-40: only a double uniform keeps the k.
	const double tiny = std::ldexp(1.0, -40);
	const Eigen::Matrix4f m = testMatrix();
	// The order must follow the shader's put order, because the expected values are concatenated
	// into one row; for example, u_double at 1 + 3 * 2^-40 comes back as 3 after the shader
	// subtracts 1 and scales up.
	const std::vector<UniformCase> cases = {
	    {"u_int", [](Program& p) { return p.setArgument("u_int", -7); }, {-7}},
	    {"u_uint", [](Program& p) { return p.setArgument("u_uint", 4000000000u); }, {4000000000.0f}},
	    {"u_bool", [](Program& p) { return p.setArgument("u_bool", 1); }, {1}},
	    {"u_float", [](Program& p) { return p.setArgument("u_float", 0.25f); }, {0.25f}},
	    {"u_double", [&](Program& p) { return p.setArgument("u_double", 1.0 + 3 * tiny); }, {3}},
	    {"u_vec2", [](Program& p) { return p.setArgument("u_vec2", Eigen::Vector2f(1.5f, -2.5f)); }, {1.5f, -2.5f}},
	    {"u_vec3", [](Program& p) { return p.setArgument("u_vec3", Eigen::Vector3d(0.5, 1.5, 2.5)); }, {0.5f, 1.5f, 2.5f}},
	    {"u_vec4", [](Program& p) { return p.setArgument("u_vec4", Eigen::Vector4f(1, 2, 3, 4)); }, {1, 2, 3, 4}},
	    {"u_dvec3",
	     [&](Program& p) { return p.setArgument("u_dvec3", Eigen::Vector3d(1 + tiny, 1 + 2 * tiny, 1 - tiny)); },
	     {1, 2, -1}},
	    {"u_ivec2", [](Program& p) { return p.setArgument("u_ivec2", Eigen::Vector2i(3, -4)); }, {3, -4}},
	    {"u_ivec3", [](Program& p) { return p.setArgument("u_ivec3", Eigen::Vector3i(5, 6, -7)); }, {5, 6, -7}},
	    {"u_ivec4", [](Program& p) { return p.setArgument("u_ivec4", Eigen::Vector4i(8, 9, 10, -11)); }, {8, 9, 10, -11}},
	    {"u_mat4", [&](Program& p) { return p.setArgument("u_mat4", m); }, columnMajor(m)},
	    {"u_dmat4", [&](Program& p) { return p.setArgument("u_dmat4", Eigen::Matrix4d(m.cast<double>().transpose())); },
	     columnMajor(m.transpose())},
	    {"u_array[1]", [](Program& p) { return p.setArgument("u_array[1]", 9.0); }, {0, 9, 0}},
	};

	auto program = Program::createCompute(uniformShader);
	std::vector<float> expected;
	for (const auto& c : cases)
	{
		// The expected values are gathered in the same pass, so they stay aligned with the cases.
		EXPECT_TRUE(c.set(*program)) << c.name;
		expected.insert(expected.end(), c.expected.begin(), c.expected.end());
	}
	// One pixel per put call, in a single row.
	Image out(ImageDescriptor(PixelType::Float, int(expected.size()), 1));
	program->bindImage("u_out", out, Access::WriteOnly);
	program->dispatchCompute(1);
	memoryBarrier(Barrier::All);
	auto result = out.download();
	const auto& values = dynamic_cast<const TypedImage<float>&>(*result);
	// k walks the row across all cases, while i counts the components within one case.
	std::size_t k = 0;
	for (const auto& c : cases)
		for (std::size_t i = 0; i < c.expected.size(); ++i, ++k)
			EXPECT_EQ(values.at(int(k), 0), c.expected[i]) << c.name << " component " << i;
}

TEST_F(ProgramTest, AnArgumentOfAnotherTypeIsRefusedWithBothTypes)
{
	// Each case passes a value whose type does not match the declaration, and the message must
	// name both types.
	auto program = Program::createCompute(uniformShader);
	const struct
	{
		std::function<void()> set;
		std::string message;
	} cases[] = {
	    {[&] { program->setArgument("u_vec3", 1.0f); }, "uniform \"u_vec3\" is vec3 in the shader, not float"},
	    {[&] { program->setArgument("u_float", 1); }, "uniform \"u_float\" is float in the shader, not int"},
	    {[&] { program->setArgument("u_int", Eigen::Vector2i(1, 2)); }, "uniform \"u_int\" is int in the shader, not ivec2"},
	    {[&] { program->setArgument("u_dvec3", Eigen::Vector3f(1, 2, 3)); },
	     "uniform \"u_dvec3\" is dvec3 in the shader, not vec3"},
	    {[&] { program->setArgument("u_mat4", 2.0); }, "uniform \"u_mat4\" is mat4 in the shader, not float"},
	    {[&] { program->setArgument("u_out", 1.0f); }, "uniform \"u_out\" is an image in the shader, not float"},
	    {[&] { program->setArgument("u_int", 1u); }, "uniform \"u_int\" is int in the shader, not uint"},
	};
	for (const auto& c : cases)
		EXPECT_EQ(exceptionMessage<std::invalid_argument>(c.set), "GL::Program::setArgument: " + c.message);
}

TEST_F(ProgramTest, AnInactiveUniformIsReportedNotSet)
{
	auto program = Program::createCompute(uniformShader);
	EXPECT_FALSE(program->setArgument("u_missing", 1.0f));
	// u_array has three elements, so index 3 is not an active uniform.
	EXPECT_FALSE(program->setArgument("u_array[3]", 1.0f));
	// An int is accepted for an image uniform, as its unit.
	EXPECT_TRUE(program->setArgument("u_out", 2));  // an image uniform takes its unit
	EXPECT_FALSE(program->isUniformActive("u_missing"));
	EXPECT_FALSE(program->isUniformActive("u_array[3]"));
	EXPECT_TRUE(program->isUniformActive("u_out"));
	EXPECT_TRUE(program->isUniformActive("u_float"));
}

TEST_F(ProgramTest, ImageBindingsAreCheckedAndUnitsAssignedPerName)
{
	const char* source = R"glsl(
#version 450 core
layout(local_size_x = 1) in;
layout(r32f) uniform readonly image2D u_a;
layout(r32f) uniform writeonly image2D u_b;
uniform float u_scale;
void main() { imageStore(u_b, ivec2(0), imageLoad(u_a, ivec2(0)) * u_scale); }
)glsl";
	auto program = Program::createCompute(source);
	Image a(ImageDescriptor(PixelType::Float, 1, 1));
	Image b(ImageDescriptor(PixelType::Float, 1, 1));
	Image rgb(ImageDescriptor(PixelType::Float, 1, 1, 1, 3));
	// Units go out per name in order of first binding: u_a gets 0, u_b gets 1, and binding u_a
	// again keeps 0.
	EXPECT_EQ(program->bindImage("u_a", a, Access::ReadOnly), 0);
	EXPECT_EQ(program->bindImage("u_b", b, Access::WriteOnly), 1);
	EXPECT_EQ(program->bindImage("u_a", a, Access::ReadOnly), 0);

	EXPECT_EQ(exceptionMessage<std::invalid_argument>([&] { program->bindImage("u_c", a, Access::ReadOnly); }),
	          "GL::Program::bindImage: the program has no active image uniform \"u_c\"");
	EXPECT_EQ(exceptionMessage<std::invalid_argument>([&] { program->bindImage("u_scale", a, Access::ReadOnly); }),
	          "GL::Program::bindImage: uniform \"u_scale\" is float in the shader, not an image");
	// 0x1234 is not one of the three access values named in the message.
	EXPECT_EQ(exceptionMessage<std::invalid_argument>([&] { program->bindImage("u_a", a, 0x1234); }),
	          "GL::Program::bindImage: access 0x1234 is none of GL_READ_ONLY, GL_WRITE_ONLY and GL_READ_WRITE");
	// A three-channel image is refused for image units.
	EXPECT_EQ(exceptionMessage<std::invalid_argument>([&] { program->bindImage("u_a", rgb, Access::ReadOnly); }),
	          "GL::Program::bindImage: image units cannot take the internal format 0x8815 (three-channel formats are "
	          "texture-only)");
	// Only the start of the message is compared; the rest is not fixed by this test.
	EXPECT_EQ(exceptionMessage<std::invalid_argument>([&] { program->bindImage(-1, a, Access::ReadOnly); }).substr(0, 47),
	          "GL::Program::bindImage: image unit -1 is outsid");

	// unbindImages must clear both units that were used.
	program->unbindImages();
	GLint bound = -1;
	glGetIntegeri_v(GL_IMAGE_BINDING_NAME, 0, &bound);
	EXPECT_EQ(bound, 0);
	glGetIntegeri_v(GL_IMAGE_BINDING_NAME, 1, &bound);
	EXPECT_EQ(bound, 0);
}

TEST_F(ProgramTest, DispatchRestoresTheProgramInUseAndChecksCounts)
{
	auto program = Program::createCompute(idShader, "#define LAYERED 0");
	auto other = Program::createCompute(idShader, "#define LAYERED 1");
	// other is made current before program dispatches.
	other->enable();
	Image image(ImageDescriptor(PixelType::Int32, 8, 4, 1, 4));
	program->bindImage("u_ids", image, Access::WriteOnly);
	program->dispatchCompute(1, 1, 1);
	GLint current = 0;
	glGetIntegerv(GL_CURRENT_PROGRAM, &current);
	// Dispatch leaves the previously current program in place.
	EXPECT_EQ(GLuint(current), other->id());
	// A negative count is refused; only the message's first 64 characters are compared.
	const std::string message = exceptionMessage<std::invalid_argument>([&] { program->dispatchCompute(-1, 1, 1); });
	EXPECT_EQ(message.substr(0, 64), "GL::Program::dispatchCompute: -1 x 1 x 1 work groups; each count");
	// Zero counts in every dimension do not throw.
	EXPECT_NO_THROW(program->dispatchCompute(0, 0, 0));
	other->disable();
}
