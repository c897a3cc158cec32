#pragma once

#include <velquari/ImageMath/ExprInterface.h>

#include <Eigen/Core>

#include <cstdint>
#include <string>
#include <vector>

namespace Velquari::ImageMath::internal
{
	/// GLSL side of a noise leaf: the generator's text, its uniforms and their bindings, from what the
	/// leaf hands over. The value of element i (i = x * strides.x + y * strides.y + z * strides.z + c,
	/// modulo 2^32) follows the CPU generator: the 32-bit PCG hash of i with the seed hash added before
	/// its output step, u(h) = float(h) * 2^-32, and a Box-Muller pair per even/odd index pair.
	///
	/// A naming pass names the leaf prefix + "noise" + n; the leaf that a pass reaches first under its
	/// identity declares and binds the uniforms "<name>_dims" (vec3), "<name>_strides" (ivec3) and
	/// "<name>_seedHash" (uint), and sets the flag that gates the binding of the whole leaf. The GLSL
	/// functions that all noise leaves of a program share are defined by the first one of the pass.
	class NoiseGlBase : public GlExprInterface
	{
	public:
		/// The flag: whether this leaf declares and binds its uniforms; clear until a naming pass.
		bool bindsUniforms() const { return m_bindsUniforms; }
		/// The GLSL name; "uninitialized" until a naming pass.
		const std::string& name() const { return m_name; }

	protected:
		NoiseGlBase() = default;
		NoiseGlBase(const NoiseGlBase&) = default;
		NoiseGlBase& operator=(const NoiseGlBase&) = default;

		/// The noise of `channels` channels (at most 4 are written, the rest 0) as a vec4 text, with `a`
		/// and `b` the texts of the two parameters; vec4(0.0) for a type other than 0, 1 and 2. With
		/// `retag`, the leaf is named again first, with an empty prefix, in a pass of its own.
		std::string evalStringImpl(bool retag, const std::string& a, const std::string& b, int channels,
		                           int noiseType) const;
		/// Names the leaf; `identity` tells leaves apart (distinct for every live leaf).
		void tagAndAssignNamesImpl(NameMap& names, CounterMap& counters, const std::string& prefix,
		                           std::uint64_t identity) const;
		/// The shared functions (first leaf of the pass) and this leaf's uniforms (when it binds them).
		void getUniformDefinitionListImpl(std::string& out, const std::vector<int>& indices,
		                                  const std::string& prefix) const;
		/// The element index of the pixel's first channel, for the three noise types.
		void getVariableDefinitionListImpl(std::string& out, const std::vector<int>& indices, const std::string& prefix,
		                                   int noiseType) const;
		/// Binds the extents (W, H, Z), the strides of x, y and z and the seed hash; returns 3.
		int setArgumentsImpl(GL::Program& program, const std::string& prefix, const Eigen::Vector3f& dims,
		                     const Eigen::Vector3i& strides, std::uint32_t seedHash) const;

	private:
		/// The uniform or variable `suffix` of this leaf under `prefix` (re-prefixed like the scalars).
		std::string member(const std::string& prefix, const char* suffix) const;

		mutable std::string m_name = "uninitialized";
		mutable std::string m_tag;
		mutable std::string m_functions = "uninitialized";
		mutable bool m_bindsUniforms = false;
		mutable bool m_definesFunctions = false;
		mutable std::uint64_t m_identity = 0;
	};
}
