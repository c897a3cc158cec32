#include "bmode/ScanConversionGeometry.h"
#include "bmode/ScanConversionShader.h"

#include <velquari/Core/Resource.h>
#include <velquari/GL/ContextManager.h>
#include <velquari/GL/Image.h>
#include <velquari/GL/ImageProgram.h>
#include <velquari/Lib/MemImage.h>
#include <velquari/Lib/PixelType.h>
#include <velquari/Lib/SharedImage.h>
#include <velquari/US/FanMask.h>
#include <velquari/US/FrameGeometryConvex.h>
#include <velquari/US/FrameGeometryConvexSteered.h>
#include <velquari/US/FrameGeometryLinear.h>
#include <velquari/US/FrameGeometrySector.h>
#include <velquari/US/GlGeometricTransform.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <sstream>

using namespace Velquari;
using namespace Velquari::US;

namespace
{
	constexpr double kPi = 3.14159265358979323846;

	/// Serves the plug-in's shaders from the source tree.
	class SourceTreeShaders : public Resource::Repository
	{
	public:
		std::string name() const override { return "VelquariQuorvanePlugin"; }
		bool contains(const std::string_view& name) const override { return read(name).has_value(); }
		std::optional<ByteBuffer> get(const std::string_view& name) override
		{
			const auto text = read(name);
			return text ? std::optional<ByteBuffer>(ByteBuffer(text->begin(), text->end())) : std::nullopt;
		}

	private:
		static std::optional<std::string> read(const std::string_view& name)
		{
			std::ifstream in(std::string(QUORVANE_SOURCE_DIR) + "/VelquariQuorvanePlugin/" + std::string(name));
			if (!in)
				return std::nullopt;
			std::ostringstream text;
			text << in.rdbuf();
			return text.str();
		}
	};

	/// Marks every pre-scan pixel of an odd column invalid.
	const char* const kOddColumnsMasked = "float maskValue(ivec3 pixel, vec4 value) { return pixel.x % 2 == 1 ? 0.0 : 255.0; }\n";

	struct Converted
	{
		std::unique_ptr<FrameGeometry> geometry;
		std::unique_ptr<MemImage> image;
	};

	class ScanConversionShader : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			try
			{
				GL::ContextManager::get();
			}
			catch (const std::exception& e)
			{
				GTEST_SKIP() << "no headless OpenGL 4.5 context: " << e.what();
			}
			m_context = std::make_unique<GL::ScopedContext>();
			Resource::addRepository(&m_shaders);
		}
		void TearDown() override
		{
			Resource::removeRepository(&m_shaders);
			m_context.reset();
		}

		/// Runs the program as the scan conversion does: the output geometry of `input` for the
		/// pre-scan image, the defines, both includes, the uniforms and one render.
		static Converted convert(const MemImage& prescan, const FrameGeometry& input,
		                         const std::string& mask = everyPixelValidMask())
		{
			const SharedImage image(prescan.clone());
			UltrasoundMetadata metadata;
			auto [geometry, outputMetadata] = computeOutputGeometry(image, input, metadata);
			EXPECT_TRUE(geometry && outputMetadata);
			if (!geometry)
				return {};
			const ImageDescriptor& output = geometry->imgDesc();

			GL::ImageProgram program(kScanConversionProgram, "", GL::Program::DeferCompilation);
			program.setDefines(scanConversionDefines(output), GL::Program::DeferCompilation);
			EXPECT_TRUE(program.addAbstractIncludeDefinition(kScanConversionTransform, GlGeometricTransform::includeText(),
			                                                 GL::Program::DeferCompilation));
			EXPECT_TRUE(program.addAbstractIncludeDefinition(kScanConversionMask, mask, GL::Program::DeferCompilation));
			EXPECT_TRUE(geometry->glGeometricTransform()->setIncludeArguments(program, kScanConversionTransform));
			const GL::Image source(prescan);
			EXPECT_TRUE(program.setImage("u_prescanInput", source));
			EXPECT_TRUE(program.setArgument("u_textureToImageMatrix", output.textureToImageMatrix()));
			EXPECT_TRUE(program.setArgument("u_outputMaskValue", outputMaskValue(output.pixelType)));
			GL::Image target(output);
			program.compute(target);
			return {std::move(geometry), target.download()};
		}

		std::unique_ptr<GL::ScopedContext> m_context;
		SourceTreeShaders m_shaders;
	};

	template <class T>
	std::unique_ptr<TypedImage<T>> prescanImage(int width, int height, int slices, double ySpacing,
	                                            const std::function<T(int, int, int)>& value)
	{
		auto image = std::make_unique<TypedImage<T>>(ImageDescriptor(pixelTypeOf<T>(), width, height, slices));
		image->setSpacing({1.0, ySpacing, 1.0});
		for (int z = 0; z < slices; ++z)
			for (int y = 0; y < height; ++y)
				for (int x = 0; x < width; ++x)
					image->at(x, y, z) = value(x, y, z);
		return image;
	}

	/// The scan conversion of one output texel written out in double precision: its centre in
	/// image coordinates, the frame point there, the nearest pre-scan pixel (halves up) or the
	/// mask value off the frame or where `masked` says.
	template <class T>
	double referenceTexel(const FrameGeometry& geometry, const TypedImage<T>& prescan, const Eigen::Vector3d& texCoord,
	                      const std::function<bool(int, int)>& masked, const Eigen::Vector2d& nudge)
	{
		const ImageDescriptor& out = geometry.imgDesc();
		const double maskValue = outputMaskValue(out.pixelType);
		const Eigen::Vector4d p = out.textureToImageMatrix() * Eigen::Vector4d(texCoord.x(), texCoord.y(), texCoord.z(), 1);
		const Eigen::Vector2d uv = geometry.transformPoint(p.head<2>() + nudge, FrameGeometry::MmToNormalized);
		if (!(uv.x() >= 0 && uv.x() <= 1 && uv.y() >= 0 && uv.y() <= 1))
			return maskValue;
		const ImageDescriptor& in = prescan.descriptor();
		const int x = std::clamp(int(std::floor(uv.x() * (in.width - 1) + 0.5)), 0, in.width - 1);
		const int y = std::clamp(int(std::floor(uv.y() * (in.height - 1) + 0.5)), 0, in.height - 1);
		const int z = std::min(int(texCoord.z() * in.slices), in.slices - 1);
		return masked(x, y) ? maskValue : double(prescan.at(x, y, z));
	}

	bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

	/// Compares every texel with the reference. Where a position within 2e-5 mm of the texel's
	/// centre (single-precision GL arithmetic) reaches another pre-scan pixel or leaves the frame,
	/// any of those values is accepted; such texels must stay rare.
	template <class T>
	void expectEqualsReference(const Converted& c, const TypedImage<T>& prescan,
	                           const std::function<bool(int, int)>& masked = [](int, int) { return false; })
	{
		ASSERT_TRUE(c.image);
		const ImageDescriptor& out = c.geometry->imgDesc();
		const auto& result = static_cast<const TypedImage<T>&>(*c.image);
		const double e = 2e-5;
		const Eigen::Vector2d nudges[] = {{0, 0}, {e, 0}, {-e, 0}, {0, e}, {0, -e}};
		int ambiguous = 0;
		int failures = 0;
		for (int z = 0; z < out.slices; ++z)
			for (int y = 0; y < out.height; ++y)
				for (int x = 0; x < out.width; ++x)
				{
					const Eigen::Vector3d tc((x + 0.5) / out.width, (y + 0.5) / out.height, (z + 0.5) / out.slices);
					std::vector<double> candidates;
					for (const auto& nudge : nudges)
						candidates.push_back(referenceTexel(*c.geometry, prescan, tc, masked, nudge));
					const double got = double(result.at(x, y, z));
					bool allSame = true;
					bool anyMatch = false;
					for (double v : candidates)
					{
						allSame = allSame && same(v, candidates[0]);
						anyMatch = anyMatch || same(v, got);
					}
					ambiguous += allSame ? 0 : 1;
					const bool ok = allSame ? same(got, candidates[0]) : anyMatch;
					if (!ok && ++failures <= 5)
						ADD_FAILURE() << "texel (" << x << ", " << y << ", " << z << "): GL " << got << ", reference "
						              << candidates[0];
				}
		EXPECT_EQ(failures, 0);
		EXPECT_LT(ambiguous, int(out.pixelCount() / 50)) << "texels near a pixel or frame boundary";
	}

	/// Geometries of every type with a pre-scan grid and their closed-form pixel positions (mm,
	/// probe frame): pixel (i, j) of a W x H pre-scan image sits at u = i / (W - 1), v = j / (H - 1).
	struct GeometryCase
	{
		const char* name;
		std::function<std::unique_ptr<FrameGeometry>()> make;
		std::function<Eigen::Vector2d(double u, double v)> position;
	};

	Eigen::Vector2d fan(double apexDepth, double theta, double rho)
	{
		return Eigen::Vector2d(0, -apexDepth) + rho * Eigen::Vector2d(std::sin(theta), std::cos(theta));
	}

	std::vector<GeometryCase> geometryCases()
	{
		const double deg = kPi / 180;
		return {
		    {"linear", [] { return std::make_unique<FrameGeometryLinear>(20, 30); },
		     [](double u, double v) { return Eigen::Vector2d((u - 0.5) * 20, v * 30); }},
		    {"convex", [] { return std::make_unique<FrameGeometryConvex>(40, 30, 50); },
		     [deg](double u, double v) { return fan(40, (2 * u - 1) * 30 * deg, 40 + v * 50); }},
		    {"sector", [] { return std::make_unique<FrameGeometrySector>(40, 5, 60, 1); },
		     [deg](double u, double v) { return fan(5, (2 * u - 1) * 40 * deg, 5 + v * 55); }},
		    {"convexSteered", [] { return std::make_unique<FrameGeometryConvexSteered>(40, 25, 45, 10); },
		     [deg](double u, double v) {
			     const double theta = (2 * u - 1) * 25 * deg;
			     return Eigen::Vector2d(fan(40, theta, 40) +
			                            v * 45 * Eigen::Vector2d(std::sin(theta + 10 * deg), std::cos(theta + 10 * deg)));
		     }},
		};
	}
}

TEST(ScanConversionShaderSettings, MaskValuesAndDefinesFollowTheOutput)
{
	EXPECT_EQ(outputMaskValue(PixelType::Int16), -32768.0f);
	const float nan = outputMaskValue(PixelType::Float);
	std::uint32_t bits = 0;
	std::memcpy(&bits, &nan, sizeof bits);
	EXPECT_EQ(bits, 0x7FC00000u);
	for (int type : {PixelType::UInt8, PixelType::Int8, PixelType::UInt16, PixelType::Int32, PixelType::HalfFloat})
		EXPECT_EQ(outputMaskValue(type), 0.0f) << type;

	ImageDescriptor d(PixelType::Float, 4, 4, 3);
	EXPECT_EQ(scanConversionDefines(d), "#define MULTIPLE_IMAGES");
	d.slices = 1;
	EXPECT_EQ(scanConversionDefines(d), "#undef MULTIPLE_IMAGES");
	d.slices = 0;
	EXPECT_EQ(scanConversionDefines(d), "");
}

TEST_F(ScanConversionShader, EqualsTheReferenceForEveryGeometryTypeInFloat)
{
	// Distinct values, and NaN in one row: masked beamformer output passes as it is.
	const auto prescan = prescanImage<float>(48, 96, 1, 0.35, [](int x, int y, int) {
		return y == 40 ? std::numeric_limits<float>::quiet_NaN() : float(x + 100 * y) - 2500.5f;
	});
	for (const GeometryCase& g : geometryCases())
	{
		SCOPED_TRACE(g.name);
		const Converted c = convert(*prescan, *g.make());
		expectEqualsReference(c, *prescan);
	}
}

TEST_F(ScanConversionShader, Int16KeepsItsValuesAndMasksWithMinus32768)
{
	const auto prescan = prescanImage<std::int16_t>(64, 128, 1, 0.3, [](int x, int y, int) {
		return std::int16_t(x % 7 == 3 ? 32767 : (y % 11 == 5 ? -32767 : x * 500 - y * 250));
	});
	for (const GeometryCase& g : geometryCases())
	{
		SCOPED_TRACE(g.name);
		const Converted c = convert(*prescan, *g.make());
		ASSERT_EQ(c.image->descriptor().pixelType, PixelType::Int16);
		expectEqualsReference(c, *prescan);
		// Fans leave the image's corners off the frame.
		if (g.make()->type() != FrameGeometry::Type::Linear)
		{
			EXPECT_EQ(static_cast<const TypedImage<std::int16_t>&>(*c.image).at(0, c.image->descriptor().height - 1),
			          -32768);
		}
	}
}

TEST_F(ScanConversionShader, TheInputMaskIsAskedAtTheNearestPrescanPixel)
{
	const auto prescan = prescanImage<std::uint8_t>(24, 60, 1, 0.4, [](int x, int y, int) {
		return std::uint8_t(1 + (x * 13 + y * 7) % 250);
	});
	const auto oddColumns = [](int x, int) { return x % 2 == 1; };
	for (const GeometryCase& g : geometryCases())
	{
		SCOPED_TRACE(g.name);
		const Converted c = convert(*prescan, *g.make(), kOddColumnsMasked);
		expectEqualsReference(c, *prescan, oddColumns);
	}
}

TEST_F(ScanConversionShader, SlicesAreConvertedOneByOne)
{
	const auto prescan = prescanImage<float>(16, 40, 3, 0.5,
	                                         [](int x, int y, int z) { return float(x + 100 * y + 10000 * z); });
	const Converted c = convert(*prescan, FrameGeometrySector(35, 10, 30, 1));
	ASSERT_EQ(c.image->descriptor().slices, 3);
	expectEqualsReference(c, *prescan);
}

TEST_F(ScanConversionShader, APrescanPixelLandsWhereItsPositionInMillimetresSays)
{
	// A coarse pre-scan grid and fine output pixels: the output pixel holding a pre-scan pixel's
	// centre shows that pixel. Pixels inside the frame: those on its edges may fall in an output
	// pixel whose centre lies just off the frame.
	const int width = 9;
	const int height = 13;
	const double spacing = 0.1;
	const auto prescan = prescanImage<float>(width, height, 1, spacing,
	                                         [](int x, int y, int) { return float(1 + x + width * y); });
	for (const GeometryCase& g : geometryCases())
	{
		SCOPED_TRACE(g.name);
		const Converted c = convert(*prescan, *g.make());
		ASSERT_TRUE(c.image);
		const ImageDescriptor& out = c.geometry->imgDesc();
		ASSERT_EQ(out.spacing.x(), spacing);
		const auto& result = static_cast<const TypedImage<float>&>(*c.image);
		for (int j = 1; j < height; j += 3)
			for (int i = 1; i < width - 1; i += 2)
			{
				const Eigen::Vector2d mm = g.position(double(i) / (width - 1), double(j) / (height - 1));
				// Image coordinates: the probe frame shifted by the offset, the image centred on 0.
				const Eigen::Vector2d q = (mm + c.geometry->offset()) / spacing +
				                          0.5 * Eigen::Vector2d(out.width, out.height);
				const int x = std::clamp(int(std::floor(q.x())), 0, out.width - 1);
				const int y = std::clamp(int(std::floor(q.y())), 0, out.height - 1);
				EXPECT_EQ(result.at(x, y), float(1 + i + width * j))
				    << "pre-scan pixel (" << i << ", " << j << ") at (" << mm.x() << ", " << mm.y() << ") mm";
			}
	}
}

TEST_F(ScanConversionShader, TheOutputsFanMaskMarksTheTexelsWithoutInput)
{
	const auto prescan = prescanImage<float>(32, 64, 1, 0.25, [](int x, int y, int) { return float(x - y); });
	for (const GeometryCase& g : geometryCases())
	{
		SCOPED_TRACE(g.name);
		const Converted c = convert(*prescan, *g.make());
		ASSERT_TRUE(c.image);
		const FanMask mask(*c.geometry);
		const ImageDescriptor& d = c.geometry->imgDesc();
		const auto& result = static_cast<const TypedImage<float>&>(*c.image);
		int disagreements = 0;
		int masked = 0;
		for (int y = 0; y < d.height; ++y)
			for (int x = 0; x < d.width; ++x)
			{
				const bool valid = mask.maskValue(x, y, 0, nullptr) == 255;
				masked += valid ? 0 : 1;
				disagreements += valid == std::isnan(result.at(x, y)) ? 1 : 0;
			}
		// Only texels whose centre lies on the frame's edge, within single precision, may differ.
		EXPECT_LE(disagreements, 2) << "of " << d.pixelCount() << " texels";
		if (c.geometry->type() != FrameGeometry::Type::Linear)
		{
			EXPECT_GT(masked, int(d.pixelCount() / 20));
		}
	}
}
