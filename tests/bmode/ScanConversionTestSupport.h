#pragma once

// What the scan-conversion tests share: the plug-in's shaders from the source tree, pre-scan
// images, a CPU reference of the conversion written out in double precision, and frame
// geometries of every type with the closed-form positions of their pre-scan pixels.
#include "bmode/ScanConversionShader.h"
#include "support/PluginShadersGlTest.h"
#include "support/ScopedEnvironmentVariable.h"

#include <velquari/Core/Resource.h>
#include <velquari/GL/ContextManager.h>
#include <velquari/Lib/MemImage.h>
#include <velquari/Lib/PixelType.h>
#include <velquari/US/FrameGeometryConvex.h>
#include <velquari/US/FrameGeometryConvexSteered.h>
#include <velquari/US/FrameGeometryLinear.h>
#include <velquari/US/FrameGeometrySector.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

namespace Velquari::US::Testing
{
	inline constexpr double kPi = 3.14159265358979323846;

	/// A test with a GL context of its own and the plug-in's shaders.
	using ScanConversionGlTest = PluginShadersGlTest;

	/// Forces the scan conversion's GL ("gl") or CPU ("cpu") form for the algorithms made while
	/// it lives (the environment variable the algorithm reads); restores the previous setting.
	class ScopedScanConversionForm : public Velquari::Testing::ScopedEnvironmentVariable
	{
	public:
		explicit ScopedScanConversionForm(const char* form) : ScopedEnvironmentVariable("QUORVANE_SCAN_CONVERSION", form) {}
	};

	/// The two forms of the scan conversion.
	inline const char* const kScanConversionForms[] = {"gl", "cpu"};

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
	/// image coordinates, the frame point there, the input position (pre-scan pixel centres at
	/// u = (x + 0.5) / W, divided by `pitch` for a decimated input), clamped to the samples, and
	/// the bilinear value of the four neighbours; the mask value off the frame or where `masked`
	/// says of the nearest sample (halves up). Masked neighbours take no part, the others'
	/// weights rescaled; a NaN neighbour of positive weight gives NaN.
	template <class T>
	double referenceTexel(const FrameGeometry& geometry, const TypedImage<T>& input, const Eigen::Vector3d& texCoord,
	                      const std::function<bool(int, int)>& masked, const Eigen::Vector2d& nudge,
	                      const Eigen::Vector2d& pitch = Eigen::Vector2d::Ones())
	{
		const ImageDescriptor& out = geometry.imgDesc();
		const double maskValue = outputMaskValue(out.pixelType);
		const Eigen::Vector4d p = out.textureToImageMatrix() * Eigen::Vector4d(texCoord.x(), texCoord.y(), texCoord.z(), 1);
		const Eigen::Vector2d uv = geometry.transformPoint(p.head<2>() + nudge, FrameGeometry::MmToNormalized);
		if (!(uv.x() >= 0 && uv.x() <= 1 && uv.y() >= 0 && uv.y() <= 1))
			return maskValue;
		const ImageDescriptor& pre = geometry.imgDescPrescan();
		const ImageDescriptor& in = input.descriptor();
		const double qx = std::clamp((uv.x() * pre.width - 0.5) / pitch.x(), 0.0, in.width - 1.0);
		const double qy = std::clamp((uv.y() * pre.height - 0.5) / pitch.y(), 0.0, in.height - 1.0);
		const int z = std::min(int(texCoord.z() * in.slices), in.slices - 1);
		if (masked(int(std::floor(qx + 0.5)), int(std::floor(qy + 0.5))))
			return maskValue;
		const int x0 = std::min(int(std::floor(qx)), std::max(in.width - 2, 0));
		const int y0 = std::min(int(std::floor(qy)), std::max(in.height - 2, 0));
		const double tx = qx - x0, ty = qy - y0;
		// On a sample (t = 0 or 1 on an axis) its neighbour across takes no part.
		double sum = 0, weights = 0;
		for (int dy = 0; dy < 2; ++dy)
			for (int dx = 0; dx < 2; ++dx)
			{
				const int x = std::min(x0 + dx, in.width - 1), y = std::min(y0 + dy, in.height - 1);
				const double w = (dx ? tx : 1 - tx) * (dy ? ty : 1 - ty);
				if (w > 0 && !masked(x, y))
				{
					sum += w * double(input.at(x, y, z));
					weights += w;
				}
			}
		return sum / weights;
	}

	inline bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

	/// Compares every texel with the reference. Single-precision GL arithmetic moves a texel's
	/// position by up to about 2e-5 mm: the texel must lie within the range of the reference at
	/// positions that far around its centre, widened by `tolerance` (the output's rounding:
	/// 0.5 for integers, a relative 1e-5 for floats); where those positions leave the frame or
	/// reach a masked sample, any of their values is accepted, and such texels must stay rare.
	template <class T>
	void expectEqualsReference(const FrameGeometry& geometry, const MemImage& converted, const TypedImage<T>& input,
	                           const std::function<bool(int, int)>& masked = [](int, int) { return false; },
	                           const Eigen::Vector2d& pitch = Eigen::Vector2d::Ones())
	{
		const ImageDescriptor& out = geometry.imgDesc();
		ASSERT_TRUE(converted.descriptor().isCompatible(out));
		const auto& result = static_cast<const TypedImage<T>&>(converted);
		const double maskValue = outputMaskValue(out.pixelType);
		const bool integer = std::is_integral_v<T>;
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
						candidates.push_back(referenceTexel(geometry, input, tc, masked, nudge, pitch));
					const double got = double(result.at(x, y, z));
					const bool anyMasked = std::any_of(candidates.begin(), candidates.end(),
					                                   [&](double v) { return same(v, maskValue); });
					const bool anyNan = std::any_of(candidates.begin(), candidates.end(),
					                                [](double v) { return std::isnan(v); });
					bool ok = false;
					if (anyMasked || anyNan)
					{
						ok = std::any_of(candidates.begin(), candidates.end(), [&](double v) { return same(v, got); });
						const bool allSame = std::all_of(candidates.begin(), candidates.end(),
						                                 [&](double v) { return same(v, candidates[0]); });
						ambiguous += allSame ? 0 : 1;
						// Beside a masked or NaN sample the value may still be an interpolated one.
						if (!ok && !allSame)
							ok = std::isfinite(got);
					}
					else
					{
						const auto [lo, hi] = std::minmax_element(candidates.begin(), candidates.end());
						const double tolerance = integer ? 0.5 + 1e-6 * std::abs(*hi) : 1e-5 * (1 + std::abs(*hi));
						ok = got >= *lo - tolerance && got <= *hi + tolerance;
					}
					if (!ok && ++failures <= 5)
						ADD_FAILURE() << "texel (" << x << ", " << y << ", " << z << "): GL " << got << ", reference "
						              << candidates[0];
				}
		EXPECT_EQ(failures, 0);
		EXPECT_LT(ambiguous, int(out.pixelCount() / 50)) << "texels near a pixel or frame boundary";
	}

	/// Geometries of every type with a pre-scan grid and their closed-form pixel positions (mm,
	/// probe frame): pixel (i, j) of a W x H pre-scan image sits at u = (i + 0.5) / W, v = (j + 0.5) / H.
	struct GeometryCase
	{
		const char* name;
		std::function<std::unique_ptr<FrameGeometry>()> make;
		std::function<Eigen::Vector2d(double u, double v)> position;
	};

	inline Eigen::Vector2d fan(double apexDepth, double theta, double rho)
	{
		return Eigen::Vector2d(0, -apexDepth) + rho * Eigen::Vector2d(std::sin(theta), std::cos(theta));
	}

	inline std::vector<GeometryCase> geometryCases()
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
