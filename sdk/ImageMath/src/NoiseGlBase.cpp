/*
 * Builds the GLSL for a per-voxel noise term: a set of hash-based generator functions, three
 * uniforms per instance (dims, strides, seed hash), per-pixel index and inside variables, and a
 * vec4 expression with up to four channels. `tagAndAssignNamesImpl` has to run first. It fixes
 * `m_name` and `m_functions`, and its two returned flags decide which definitions this instance
 * emits. Uniforms are registered under the instance's identity. The function set always uses the
 * same key, so every instance in a naming pass resolves to one entry.
 */
#include <velquari/ImageMath/NoiseGlBase.h>

#include "Glsl.h"

#include <velquari/GL/Program.h>

#include <fmt/format.h>

#include <typeindex>

namespace Velquari::ImageMath::internal
{
	namespace
	{
		/// Key of the shared functions in a naming pass.
		struct NoiseFunctions
		{
		};
		// Only this object's address is used as the key of the shared function set, so there must
		// be exactly one of it.
		const NoiseFunctions kNoiseFunctionsKey{};

		// The generator, with F the name of the function set. Uniform values are computed with
		// `precise` so that they round like the CPU's (no fused multiply-add).
		constexpr const char* kNoiseFunctions = R"(uint F_hash(uint s)
{
	uint w = ((s >> ((s >> 28u) + 4u)) ^ s) * 277803737u;
	return (w >> 22u) ^ w;
}
uint F_elementHash(uint i, uint seedHash)
{
	return F_hash(seedHash + i * 747796405u + 2891336453u);
}
float F_unit(uint h)
{
	return float(h) * uintBitsToFloat(0x2f800000u);
}
float F_gaussian(uint i, uint seedHash)
{
	uint m = i & ~1u;
	float u1 = F_unit(F_elementHash(m, seedHash));
	float u2 = F_unit(F_elementHash(m + 1u, seedHash));
	float r = sqrt(-2.0 * log(u1 + 1e-12));
	float phi = u2 * 6.2831855;
	return (i & 1u) == 0u ? r * cos(phi) : r * sin(phi);
}
float F_value(uint i, int type, float a, float b, uint seedHash)
{
	if (type == 0)
		return a + b * F_gaussian(i, seedHash);
	if (type == 1)
	{
		precise float v = F_unit(F_elementHash(i, seedHash)) * (b - a) + a;
		return v;
	}
	if (type == 2)
	{
		if (a < 0.0)
			return a;
		float t = sqrt(max(0.0, a)) * b;
		return max(0.0, F_gaussian(i, seedHash) * t + a);
	}
	return 0.0;
}
)";

		// Only types 0, 1 and 2 have a branch in `F_value`. Any other type gets the constant
		// `vec4(0.0)` and no per-pixel variables.
		bool generates(int noiseType) { return noiseType >= 0 && noiseType <= 2; }
	}

	std::string NoiseGlBase::member(const std::string& prefix, const char* suffix) const
	{
		// With a tag, the prefix replaces the tag inside `m_name`, so tag "a_" with prefix "b_"
		// turns "a_noise" into "b_noise". Without a tag, the prefix is simply prepended.
		const std::string name = m_tag.empty() ? prefix + m_name : replaceAllCopy(m_name, m_tag, prefix);
		return name + suffix;
	}

	std::string NoiseGlBase::evalStringImpl(bool retag, const std::string& a, const std::string& b, int channels,
	                                        int noiseType) const
	{
		if (retag)
		{
			NameMap names;
			CounterMap counters;
			// The maps start empty, so the names are rebuilt with an empty prefix from the stored
			// identity.
			tagAndAssignNamesImpl(names, counters, "", m_identity);
		}
		if (!generates(noiseType) || channels < 1)
			return "vec4(0.0)";
		std::string components;
		// The result always has four components. With channels = 2, components 0 and 1 read
		// elements `index + 0u` and `index + 1u`, and components 2 and 3 are "0.0".
		for (int c = 0; c < 4; ++c)
		{
			components += c ? ", " : "";
			components += c < channels ? fmt::format("{}_value({}_index + {}u, {}, {}, {}, {}_seedHash)", m_functions,
			                                         m_name, c, noiseType, a, b, m_name)
			                           : "0.0";
		}
		// Voxels outside `_dims` yield zero in every channel.
		return fmt::format("({}_inside ? vec4({}) : vec4(0.0))", m_name, components);
	}

	void NoiseGlBase::tagAndAssignNamesImpl(NameMap& names, CounterMap& counters, const std::string& prefix,
	                                        std::uint64_t identity) const
	{
		m_identity = identity;
		m_tag = prefix;
		const std::type_index type(typeid(NoiseGlBase));
		m_bindsUniforms = glsl::registerOrAdopt(names, counters, {reinterpret_cast<const void*>(identity), type}, type,
		                                        prefix, "noise", m_name);
		const std::type_index functions(typeid(NoiseFunctions));
		m_definesFunctions = glsl::registerOrAdopt(names, counters, {&kNoiseFunctionsKey, functions}, functions, prefix,
		                                           "noiseFunctions", m_functions);
	}

	void NoiseGlBase::getUniformDefinitionListImpl(std::string& out, const std::vector<int>&, const std::string&) const
	{
		if (m_definesFunctions)
			out += replaceAllCopy(kNoiseFunctions, "F_", m_functions + "_");
		if (m_bindsUniforms)
			out += fmt::format("uniform vec3 {0}_dims;\nuniform ivec3 {0}_strides;\nuniform uint {0}_seedHash;\n", m_name);
	}

	void NoiseGlBase::getVariableDefinitionListImpl(std::string& out, const std::vector<int>&, const std::string&,
	                                                int noiseType) const
	{
		// Relies on a `pos` variable declared by the surrounding shader.
		if (!m_bindsUniforms || !generates(noiseType))
			return;
		// Unsigned arithmetic wraps modulo 2^32 like the CPU's element index.
		out += fmt::format("\tuint {0}_index = uint(pos.x) * uint({0}_strides.x) + uint(pos.y) * uint({0}_strides.y) + "
		                   "uint(pos.z) * uint({0}_strides.z);\n"
		                   "\tbool {0}_inside = all(lessThan(vec3(pos), {0}_dims));\n",
		                   m_name);
	}

	int NoiseGlBase::setArgumentsImpl(GL::Program& program, const std::string& prefix, const Eigen::Vector3f& dims,
	                                  const Eigen::Vector3i& strides, std::uint32_t seedHash) const
	{
		program.setArgument(member(prefix, "_dims"), dims);
		program.setArgument(member(prefix, "_strides"), strides);
		program.setArgument(member(prefix, "_seedHash"), static_cast<unsigned int>(seedHash));
		// The count of uniforms set.
		return 3;
	}
}
