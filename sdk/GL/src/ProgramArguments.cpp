/*
 * Writes uniform values through the typed setArgument overloads, each a thin layer over
 * checkedLocation. That function finds the uniform with activeLocation, gives -1 when it is not
 * active and throws invalid_argument when its shader type is not one the overload accepts. Values
 * go in with glProgramUniform* calls, so the program need not be in use. Double scalars, vectors
 * and matrices are sent as doubles to double uniforms and narrowed to float for float ones.
 */
#include <velquari/GL/Program.h>

#include "GlslTypes.h"
#include "Messages.h"

#include <epoxy/gl.h>
#include <fmt/format.h>

#include <stdexcept>
#include <type_traits>

// Program::setArgument: each overload accepts the GLSL types its value can set without loss of
// meaning and refuses the others by name.
namespace Velquari::GL
{
	namespace
	{
		template <int N>
		constexpr GLenum vectorType(GLenum v2, GLenum v3, GLenum v4)
		{
			// Picks the enum for the vector size: vectorType<3>(a, b, c) gives b.
			return N == 2 ? v2 : (N == 3 ? v3 : v4);
		}

		template <class Scalar, int N>
		bool acceptsVector(unsigned int type)
		{
			constexpr GLenum floats = vectorType<N>(GL_FLOAT_VEC2, GL_FLOAT_VEC3, GL_FLOAT_VEC4);
			constexpr GLenum doubles = vectorType<N>(GL_DOUBLE_VEC2, GL_DOUBLE_VEC3, GL_DOUBLE_VEC4);
			constexpr GLenum ints = vectorType<N>(GL_INT_VEC2, GL_INT_VEC3, GL_INT_VEC4);
			constexpr GLenum bools = vectorType<N>(GL_BOOL_VEC2, GL_BOOL_VEC3, GL_BOOL_VEC4);
			// int vectors set ivec and bvec uniforms; float vectors only vec; double vectors vec
			// or dvec.
			if constexpr (std::is_same_v<Scalar, int>)
				return type == ints || type == bools;
			else if constexpr (std::is_same_v<Scalar, float>)
				return type == floats;
			else
				return type == floats || type == doubles;
		}

		template <class Scalar, int N>
		const char* vectorName()
		{
			// Double vectors are named as vec in errors, as floats are.
			if constexpr (std::is_same_v<Scalar, int>)
				return N == 2 ? "ivec2" : (N == 3 ? "ivec3" : "ivec4");
			else
				return N == 2 ? "vec2" : (N == 3 ? "vec3" : "vec4");
		}

		// Also accepts the types detail::isOpaqueType reports; ImageProgram::setImage sends its
		// sampler's texture unit through this int overload.
		bool acceptsInt(unsigned int type) { return type == GL_INT || type == GL_BOOL || detail::isOpaqueType(type); }
		bool acceptsUInt(unsigned int type) { return type == GL_UNSIGNED_INT || type == GL_BOOL; }
		bool acceptsFloat(unsigned int type) { return type == GL_FLOAT; }
		bool acceptsReal(unsigned int type) { return type == GL_FLOAT || type == GL_DOUBLE; }
		bool acceptsFloatMatrix(unsigned int type) { return type == GL_FLOAT_MAT4; }
		bool acceptsRealMatrix(unsigned int type) { return type == GL_FLOAT_MAT4 || type == GL_DOUBLE_MAT4; }
	}

	// Only an active uniform of a refused type throws; an inactive name returns -1 quietly, so the
	// setters return false.
	int Program::checkedLocation(const std::string& name, bool (*accepts)(unsigned int), const char* argumentType)
	{
		unsigned int type = 0;
		const int location = activeLocation(name, &type);
		if (location >= 0 && !accepts(type))
			throw std::invalid_argument(
			    fmt::format(messages::wrongUniformType, "setArgument", name, detail::glslTypeName(type), argumentType));
		return location;
	}

	bool Program::setArgument(const std::string& name, int value)
	{
		const int location = checkedLocation(name, &acceptsInt, "int");
		if (location >= 0)
			glProgramUniform1i(m_program, location, value);
		return location >= 0;
	}

	bool Program::setArgument(const std::string& name, unsigned int value)
	{
		const int location = checkedLocation(name, &acceptsUInt, "uint");
		if (location >= 0)
			glProgramUniform1ui(m_program, location, value);
		return location >= 0;
	}

	bool Program::setArgument(const std::string& name, float value)
	{
		const int location = checkedLocation(name, &acceptsFloat, "float");
		if (location >= 0)
			glProgramUniform1f(m_program, location, value);
		return location >= 0;
	}

	bool Program::setArgument(const std::string& name, double value)
	{
		// The error text says "float" for both float and double uniforms.
		const int location = checkedLocation(name, &acceptsReal, "float");
		if (location < 0)
			return false;
		// .at cannot miss here, since checkedLocation only returns locations found in
		// m_uniformTypes.
		if (m_uniformTypes.at(location) == GL_DOUBLE)
			glProgramUniform1d(m_program, location, value);
		else
			glProgramUniform1f(m_program, location, float(value));
		return true;
	}

	template <class Value>
	bool Program::setVector(const std::string& name, const Value& value)
	{
		using Scalar = typename Value::Scalar;
		// The vector length, 2, 3 or 4, picks both the accepted types and the GL entry point.
		constexpr int n = int(Value::SizeAtCompileTime);
		const int location = checkedLocation(name, &acceptsVector<Scalar, n>, vectorName<Scalar, n>());
		if (location < 0)
			return false;
		if constexpr (std::is_same_v<Scalar, int>)
			(n == 2 ? glProgramUniform2iv : (n == 3 ? glProgramUniform3iv : glProgramUniform4iv))(m_program, location,
			                                                                                       1, value.data());
		else
		{
			// Having passed acceptsVector, a double vector's uniform is either a vec or a dvec;
			// anything other than the vec is sent at double precision.
			if constexpr (std::is_same_v<Scalar, double>)
				if (m_uniformTypes.at(location) != vectorType<n>(GL_FLOAT_VEC2, GL_FLOAT_VEC3, GL_FLOAT_VEC4))
				{
					(n == 2 ? glProgramUniform2dv : (n == 3 ? glProgramUniform3dv : glProgramUniform4dv))(
					    m_program, location, 1, value.data());
					return true;
				}
			// Float vectors, and double vectors for vec uniforms, are sent as floats; a Vector3d
			// of (1, 2, 3) reaches a vec3 as (1f, 2f, 3f).
			const Eigen::Matrix<float, n, 1> floats = value.template cast<float>();
			(n == 2 ? glProgramUniform2fv : (n == 3 ? glProgramUniform3fv : glProgramUniform4fv))(m_program, location,
			                                                                                       1, floats.data());
		}
		return true;
	}

	bool Program::setArgument(const std::string& name, const Eigen::Vector2f& value) { return setVector(name, value); }
	bool Program::setArgument(const std::string& name, const Eigen::Vector3f& value) { return setVector(name, value); }
	bool Program::setArgument(const std::string& name, const Eigen::Vector4f& value) { return setVector(name, value); }
	bool Program::setArgument(const std::string& name, const Eigen::Vector2d& value) { return setVector(name, value); }
	bool Program::setArgument(const std::string& name, const Eigen::Vector3d& value) { return setVector(name, value); }
	bool Program::setArgument(const std::string& name, const Eigen::Vector4d& value) { return setVector(name, value); }
	bool Program::setArgument(const std::string& name, const Eigen::Vector2i& value) { return setVector(name, value); }
	bool Program::setArgument(const std::string& name, const Eigen::Vector3i& value) { return setVector(name, value); }
	bool Program::setArgument(const std::string& name, const Eigen::Vector4i& value) { return setVector(name, value); }

	bool Program::setArgument(const std::string& name, const Eigen::Matrix4f& value)
	{
		// Eigen and GL both store matrices column by column: no transposition.
		const int location = checkedLocation(name, &acceptsFloatMatrix, "mat4");
		if (location >= 0)
			glProgramUniformMatrix4fv(m_program, location, 1, GL_FALSE, value.data());
		return location >= 0;
	}

	// Goes to a dmat4 at double precision; for a mat4 it is cast to float first, like the double
	// vectors.
	bool Program::setArgument(const std::string& name, const Eigen::Matrix4d& value)
	{
		const int location = checkedLocation(name, &acceptsRealMatrix, "mat4");
		if (location < 0)
			return false;
		if (m_uniformTypes.at(location) == GL_DOUBLE_MAT4)
			glProgramUniformMatrix4dv(m_program, location, 1, GL_FALSE, value.data());
		else
		{
			const Eigen::Matrix4f floats = value.cast<float>();
			glProgramUniformMatrix4fv(m_program, location, 1, GL_FALSE, floats.data());
		}
		return true;
	}
}
