/*
 * Tests ImageProgram, which runs a fragment shader over every texel of every slice of a target
 * Image and stores o_value there. v_texCoord lies at the texel centre. Programs are built from
 * source text, with optional defines, or by name through Resource repositories. Arguments and
 * images are set by name before compute renders. Two shared shaders feed most tests, covering
 * texel coordinates, rounding and clamping into integer targets, NaN in float targets, and the
 * choice of 2-D or 3-D sampler by slice count. Other tests cover deferred compilation with
 * includes and defines, and the errors raised for wrong samplers, three-channel targets and failed
 * compilation.
 */
#include <velquari/Core/Resource.h>
#include <velquari/GL/Image.h>
#include <velquari/GL/ImageProgram.h>
#include <velquari/Lib/PixelType.h>

#include "GlTest.h"

#include <Eigen/Core>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

using namespace Velquari;
using namespace Velquari::GL;
using Velquari::GL::Testing::exceptionMessage;
using Velquari::GL::Testing::GlTest;

namespace
{
	/// Writes each texel's own pixel coordinates: (x, y, z, x + 1000 y + 1000000 z).
	const char* const kCoordinates = R"glsl(#version 450 core
in vec3 v_texCoord;
uniform vec3 u_size;
layout(location = 0) out vec4 o_value;
void main()
{
	vec3 p = floor(v_texCoord * u_size);
	o_value = vec4(p, p.x + 1000.0 * p.y + 1000000.0 * p.z);
}
)glsl";

	/// Reads the input at the texel's own centre and writes u_scale * value + u_offset.
	const char* const kAffine = R"glsl(#version 450 core
in vec3 v_texCoord;
#ifdef LAYERED
uniform sampler3D u_input;
#define AT v_texCoord
#else
uniform sampler2D u_input;
#define AT v_texCoord.xy
#endif
uniform float u_scale;
uniform float u_offset;
layout(location = 0) out vec4 o_value;
void main()
{
	o_value = texture(u_input, AT) * u_scale + u_offset;
}
)glsl";

	// The downloaded image is handed over without a copy; T must match the image's actual pixel
	// type, since the cast is not checked.
	template <class T>
	std::unique_ptr<TypedImage<T>> download(const Image& image)
	{
		auto mem = image.download();
		return std::unique_ptr<TypedImage<T>>(static_cast<TypedImage<T>*>(mem.release()));
	}

	template <class T>
	TypedImage<T> hostImage(int width, int height, int slices, const std::vector<T>& values)
	{
		// Values are copied in memory order.
		TypedImage<T> image(ImageDescriptor(pixelTypeOf<T>(), width, height, slices));
		for (std::size_t i = 0; i < values.size(); ++i)
			image.pointer()[i] = values[i];
		return image;
	}

	std::unique_ptr<ImageProgram> affineProgram(bool layered, float scale, float offset)
	{
		// LAYERED makes kAffine declare sampler3D, which setImage accepts only for images with
		// more than one slice.
		auto program = ImageProgram::fromSource(kAffine, layered ? "#define LAYERED\n" : "");
		program->setArgument("u_scale", scale);
		program->setArgument("u_offset", offset);
		return program;
	}

	/// Serves one shader under "Test/<name>".
	class TestShaders : public Resource::Repository
	{
	public:
		// A name like "Test/affine.frag" is routed to this repository by its "Test" prefix.
		std::string name() const override { return "Test"; }
		bool contains(const std::string_view& name) const override { return name == "affine.frag"; }
		std::optional<ByteBuffer> get(const std::string_view& name) override
		{
			// Returning nullopt for any other name is what makes ImageProgram throw "no resource
			// repository serves the shader".
			if (!contains(name))
				return std::nullopt;
			const std::string text = kAffine;
			return ByteBuffer(text.begin(), text.end());
		}
	};

	using ImageProgramTest = GlTest;
}

TEST_F(ImageProgramTest, EveryTexelOfEverySliceReceivesItsOwnCoordinates)
{
	// One slice renders into a 2-D texture and three into a 3-D one; both paths must cover every
	// texel.
	for (int slices : {1, 3})
	{
		SCOPED_TRACE(slices);
		auto program = ImageProgram::fromSource(kCoordinates);
		Image target(ImageDescriptor(PixelType::Float, 37, 21, slices, 4));
		// u_size must equal the target's extents for the floor to give integer coordinates, e.g.
		// texel 5's centre 5.5/37 times 37 is 5.5, which floors to 5.
		program->setArgument("u_size", Eigen::Vector3f(37, 21, float(slices)));
		program->compute(target);
		const auto result = download<float>(target);
		for (int z = 0; z < slices; ++z)
			for (int y = 0; y < 21; ++y)
				for (int x = 0; x < 37; ++x)
				{
					ASSERT_EQ(result->at(x, y, z, 0), float(x));
					ASSERT_EQ(result->at(x, y, z, 1), float(y));
					ASSERT_EQ(result->at(x, y, z, 2), float(z));
					// The largest value, 36 + 20000 + 2000000 = 2020036, is below 2^24, so a float
					// holds it exactly and equality is valid.
					ASSERT_EQ(result->at(x, y, z, 3), float(x + 1000 * y + 1000000 * z));
				}
	}
}

TEST_F(ImageProgramTest, Int16ImagesAreReadAndWrittenAsTheirValues)
{
	// Rounding halves away from zero, clamping to the type's range, the extremes exactly.
	const std::vector<std::int16_t> input = {-32768, -32767, -2, -1, 0, 1, 2, 16383, 16384, 32767};
	const auto host = hostImage<std::int16_t>(5, 2, 1, input);
	Image source(host);
	Image target(host.descriptor());
	auto program = affineProgram(false, 2.0f, 0.5f);
	// setImage returns true when the shader has a uniform of that name.
	ASSERT_TRUE(program->setImage("u_input", source));
	program->compute(target);
	const auto result = download<std::int16_t>(target);
	for (std::size_t i = 0; i < input.size(); ++i)
	{
		// Traced: -32768 gives -65535.5, which rounds to -65536 and clamps to -32768; -1 gives
		// -1.5, which becomes -2; 16384 gives 32768.5, which becomes 32769 and clamps to 32767.
		const double expected = std::clamp(std::round(2.0 * input[i] + 0.5), -32768.0, 32767.0);
		EXPECT_EQ(result->pointer()[i], std::int16_t(expected)) << "input " << input[i];
	}

	// The identity keeps every value, the masked value -32768 included.
	auto identity = affineProgram(false, 1.0f, 0.0f);
	identity->setImage("u_input", source);
	identity->compute(target);
	const auto copy = download<std::int16_t>(target);
	for (std::size_t i = 0; i < input.size(); ++i)
		EXPECT_EQ(copy->pointer()[i], input[i]);
}

TEST_F(ImageProgramTest, IntegerTargetsOfEveryTypeRoundAndClamp)
{
	const std::vector<float> input = {-1e10f, -129.5f, -2.5f, -0.5f, 0.5f, 2.5f, 254.5f, 70000.0f, 1e10f,
	                                  std::numeric_limits<float>::quiet_NaN()};
	const auto host = hostImage<float>(10, 1, 1, input);
	Image source(host);
	// The tag is a default-constructed value passed only to carry the type T.
	auto check = [&](auto tag) {
		using T = decltype(tag);
		SCOPED_TRACE(pixelTypeOf<T>());
		Image target(ImageDescriptor(pixelTypeOf<T>(), 10, 1, 1));
		auto program = affineProgram(false, 1.0f, 0.0f);
		program->setImage("u_input", source);
		program->compute(target);
		const auto result = download<T>(target);
		for (std::size_t i = 0; i < input.size(); ++i)
		{
			// -129.5 becomes -130, which clamps to -128 for int8; 254.5 becomes 255, which fits
			// uint8; NaN is expected to be stored as 0.
			const double v = std::isnan(input[i]) ? 0.0 : std::round(double(input[i]));
			const double expected = std::clamp(v, double(std::numeric_limits<T>::lowest()),
			                                   double(std::numeric_limits<T>::max()));
			EXPECT_EQ(double(result->pointer()[i]), expected) << "input " << input[i];
		}
	};
	check(std::int8_t());
	check(std::uint8_t());
	check(std::int16_t());
	check(std::uint16_t());
}

TEST_F(ImageProgramTest, FloatTargetsKeepNaNAndLayeredInputsAreReadPerSlice)
{
	std::vector<float> values(4 * 3 * 2);
	for (std::size_t i = 0; i < values.size(); ++i)
		values[i] = i % 5 == 0 ? std::numeric_limits<float>::quiet_NaN() : float(i) - 7.25f;
	const auto host = hostImage<float>(4, 3, 2, values);
	Image source(host);
	Image target(host.descriptor());
	// The host image has two slices, so the LAYERED variant is required; a scale of -1 negates
	// finite values and leaves NaN as NaN.
	auto program = affineProgram(true, -1.0f, 0.0f);
	program->setImage("u_input", source);
	program->compute(target);
	const auto result = download<float>(target);
	for (std::size_t i = 0; i < values.size(); ++i)
		if (std::isnan(values[i]))
			EXPECT_TRUE(std::isnan(result->pointer()[i])) << i;
		else
			EXPECT_EQ(result->pointer()[i], -values[i]) << i;
}

TEST_F(ImageProgramTest, DefinesIncludesAndADoubleMatrixReachTheShader)
{
	const char* source = R"glsl(#version 450 core
in vec3 v_texCoord;
uniform dmat4 u_matrix;
#include "shift"
layout(location = 0) out vec4 o_value;
void main()
{
	dvec4 p = u_matrix * dvec4(v_texCoord, 1.0);
#ifdef NEGATE
	o_value = vec4(-shift(vec2(p.xy)), 0.0, 0.0);
#else
	o_value = vec4(shift(vec2(p.xy)), 0.0, 0.0);
#endif
}
)glsl";
	// The source depends on "shift", which only the include definition added below provides, and
	// on NEGATE from the defines; both are set before the first compute.
	auto program = ImageProgram::fromSource(source, "", Program::DeferCompilation);
	EXPECT_TRUE(program->addAbstractIncludeDefinition("shift", "uniform vec2 u_shift;\nvec2 shift(vec2 p) { return p + u_shift; }\n",
	                                                  Program::DeferCompilation));
	program->setDefines("#define NEGATE\n", Program::DeferCompilation);
	Eigen::Matrix4d matrix = Eigen::Matrix4d::Identity();
	// Eigen indexes by (row, column), so x' = 8x - 4 and y' = 0.5y + 0.25; for texel x = 0, u =
	// 0.03125 gives -3.75, plus 10 is 6.25, negated to -6.25.
	matrix(0, 0) = 8.0;
	matrix(0, 3) = -4.0;
	matrix(1, 1) = 0.5;
	matrix(1, 3) = 0.25;
	// A Matrix4d argument fills the dmat4 uniform at double precision.
	ASSERT_TRUE(program->setArgument("u_matrix", matrix));
	ASSERT_TRUE(program->setArgument("u_shift", Eigen::Vector2f(10.0f, -3.0f)));
	Image target(ImageDescriptor(PixelType::Float, 16, 8, 1, 2));
	program->compute(target);
	const auto result = download<float>(target);
	for (int y = 0; y < 8; ++y)
		for (int x = 0; x < 16; ++x)
		{
			// Texel centres are (x + 0.5)/16 and (y + 0.5)/8, and the single slice sits at z =
			// 0.5.
			const Eigen::Vector4d p = matrix * Eigen::Vector4d((x + 0.5) / 16, (y + 0.5) / 8, 0.5, 1.0);
			EXPECT_NEAR(result->at(x, y, 0, 0), -(p.x() + 10.0), 1e-5) << x << "," << y;
			EXPECT_NEAR(result->at(x, y, 0, 1), -(p.y() - 3.0), 1e-5) << x << "," << y;
		}
}

TEST_F(ImageProgramTest, ShadersComeFromTheResourceSystem)
{
	TestShaders repository;
	// The repository is registered by pointer and removed at the end; the checks in between are
	// EXPECTs, so the removal is always reached.
	Resource::addRepository(&repository);
	const auto host = hostImage<float>(3, 1, 1, {1.0f, 2.0f, 3.0f});
	Image source(host);
	Image target(host.descriptor());
	// u_offset is never set and GL uniforms start at zero, so texel 2 holds 3 * 3 = 9.
	ImageProgram program("Test/affine.frag");
	program.setArgument("u_scale", 3.0f);
	program.setImage("u_input", source);
	program.compute(target);
	const auto result = download<float>(target);
	EXPECT_EQ(result->pointer()[2], 9.0f);
	EXPECT_EQ(exceptionMessage<std::runtime_error>([] { ImageProgram("Test/missing.frag"); }),
	          "GL::ImageProgram: no resource repository serves the shader \"Test/missing.frag\"");
	Resource::removeRepository(&repository);
}

TEST_F(ImageProgramTest, RefusesWhatItCannotRender)
{
	auto program = affineProgram(false, 1.0f, 0.0f);
	const auto layered = hostImage<float>(2, 2, 2, std::vector<float>(8, 1.0f));
	Image volume(layered);
	EXPECT_EQ(exceptionMessage<std::invalid_argument>([&] { program->setImage("u_input", volume); }),
	          "GL::ImageProgram::setImage: uniform \"u_input\" is sampler2D in the shader, not sampler3D (the image has "
	          "2 slice(s))");
	// A name the shader lacks returns false rather than throwing.
	EXPECT_FALSE(program->setImage("u_unused", volume));

	Image rgb(ImageDescriptor(PixelType::Float, 2, 2, 1, 3));
	EXPECT_EQ(exceptionMessage<std::invalid_argument>([&] { program->compute(rgb); }),
	          "GL::ImageProgram::compute: three-channel images cannot be rendered into; use 1, 2 or 4 channels");

	const std::string message = exceptionMessage<std::runtime_error>(
	    [] { ImageProgram::fromSource("#version 450 core\nvoid main() { undefined(); }\n"); });
	// Only the prefix is compared, via rfind at position 0; the driver's compile log that follows
	// varies.
	EXPECT_EQ(message.rfind("GL::Program: compilation of the fragment shader failed (source strings: 0 source):\n", 0),
	          0u)
	    << message;
}

TEST_F(ImageProgramTest, ImagesStayBoundAcrossARecompilation)
{
	const char* source = R"glsl(#version 450 core
in vec3 v_texCoord;
uniform sampler2D u_a;
uniform sampler2D u_b;
layout(location = 0) out vec4 o_value;
void main()
{
	o_value = texture(u_a, v_texCoord.xy) * FACTOR + texture(u_b, v_texCoord.xy);
}
)glsl";
	auto program = ImageProgram::fromSource(source, "#define FACTOR 10.0\n");
	const auto a = hostImage<float>(2, 1, 1, {1.0f, 2.0f});
	const auto b = hostImage<std::int16_t>(2, 1, 1, {-3, 4});
	Image imageA(a);
	Image imageB(b);
	ASSERT_TRUE(program->setImage("u_a", imageA));
	ASSERT_TRUE(program->setImage("u_b", imageB));
	// Changing the defines recompiles the shader, yet both bound images must still apply: 1 * 100
	// - 3 = 97 and 2 * 100 + 4 = 204.
	program->setDefines("#define FACTOR 100.0\n");
	Image target(a.descriptor());
	program->compute(target);
	const auto result = download<float>(target);
	EXPECT_EQ(result->pointer()[0], 97.0f);
	EXPECT_EQ(result->pointer()[1], 204.0f);
}
