#!/usr/bin/env python3
"""Produces goldens.json: templates rendered by Python's Jinja2 (Debian's python3-jinja2).

Each case names an environment kind, a template and its variables; the output is what Jinja2
renders (or the class hierarchy of the error it raises) and the names find_undeclared_variables
reports. The engine's tests replay the table; they never need Python.

Run from anywhere:  python3 tests/data/jinja/generate_goldens.py
"""
import json
import os

import jinja2
from jinja2 import meta, nodes
from jinja2.ext import Extension
from jinja2.sandbox import ImmutableSandboxedEnvironment, SandboxedEnvironment

HERE = os.path.dirname(os.path.abspath(__file__))

BLACKLISTED_FILTERS = ["attr", "escape", "forceescape", "safe", "tojson", "xmlattr"]
SAFE_GLOBALS = {"range": range, "len": len, "enumerate": enumerate, "zip": zip, "max": max,
                "min": min, "sum": sum, "abs": abs, "round": round}


def sanitized(env):
    env.filters = {k: v for k, v in env.filters.items() if k not in BLACKLISTED_FILTERS}
    env.globals = dict(SAFE_GLOBALS)
    return env


class GenerationTag(Extension):
    tags = {"generation"}

    def parse(self, parser):
        lineno = next(parser.stream).lineno
        body = parser.parse_statements(["name:endgeneration"], drop_needle=True)
        return nodes.CallBlock(self.call_method("_render"), [], [], body).set_lineno(lineno)

    def _render(self, caller):
        return caller()


def chat_env():
    def raise_exception(message):
        raise jinja2.exceptions.TemplateError(message)

    def tojson(x, ensure_ascii=False, indent=None, separators=None, sort_keys=False):
        return json.dumps(x, ensure_ascii=ensure_ascii, indent=indent, separators=separators,
                          sort_keys=sort_keys)

    env = ImmutableSandboxedEnvironment(trim_blocks=True, lstrip_blocks=True,
                                        extensions=[GenerationTag, jinja2.ext.loopcontrols])
    env.filters["tojson"] = tojson
    env.globals["raise_exception"] = raise_exception
    return env


ENVIRONMENTS = {
    "restricted": lambda: sanitized(SandboxedEnvironment(
        variable_start_string="{", variable_end_string="}", autoescape=False, enable_async=False)),
    "default": lambda: SandboxedEnvironment(),
    "sanitized": lambda: sanitized(SandboxedEnvironment()),
    "chat": chat_env,
    "trim": lambda: SandboxedEnvironment(trim_blocks=True),
    "lstrip": lambda: SandboxedEnvironment(lstrip_blocks=True),
    "trim_lstrip": lambda: SandboxedEnvironment(trim_blocks=True, lstrip_blocks=True),
    "keep_newline": lambda: SandboxedEnvironment(keep_trailing_newline=True),
    "crlf": lambda: SandboxedEnvironment(newline_sequence="\r\n"),
    "line_statements": lambda: SandboxedEnvironment(line_statement_prefix="#", line_comment_prefix="##"),
    "brackets": lambda: SandboxedEnvironment(block_start_string="<%", block_end_string="%>",
                                             variable_start_string="<<", variable_end_string=">>",
                                             comment_start_string="<#", comment_end_string="#>"),
    "autoescape": lambda: SandboxedEnvironment(autoescape=True),
    "immutable": lambda: ImmutableSandboxedEnvironment(),
}

MESSAGES = [
    {"role": "system", "content": "You are a helpful assistant."},
    {"role": "user", "content": "Hello!"},
    {"role": "assistant", "content": "Hi, how can I help?"},
    {"role": "user", "content": "What's the weather in Paris?"},
]
TOOLS = [{"type": "function", "function": {
    "name": "get_weather", "description": "Get the weather for a city.",
    "parameters": {"type": "object", "properties": {"city": {"type": "string", "description": "City name"}},
                   "required": ["city"]}}}]

LLAMA3 = (
    "{{- bos_token }}\n"
    "{%- if messages[0]['role'] == 'system' %}\n"
    "    {%- set system_message = messages[0]['content']|trim %}\n"
    "    {%- set messages = messages[1:] %}\n"
    "{%- else %}\n"
    "    {%- set system_message = \"\" %}\n"
    "{%- endif %}\n"
    "{{- \"<|start_header_id|>system<|end_header_id|>\\n\\n\" }}\n"
    "{%- if tools is not none %}\n"
    "    {{- \"Environment: ipython\\n\" }}\n"
    "{%- endif %}\n"
    "{{- \"Cutting Knowledge Date: December 2023\\n\" }}\n"
    "{{- system_message }}\n"
    "{{- \"<|eot_id|>\" }}\n"
    "{%- if tools is not none %}\n"
    "    {{- '<|start_header_id|>user<|end_header_id|>\\n\\n' }}\n"
    "    {%- for t in tools %}\n"
    "        {{- t | tojson(indent=4) }}\n"
    "        {{- \"\\n\\n\" }}\n"
    "    {%- endfor %}\n"
    "{%- endif %}\n"
    "{%- for message in messages %}\n"
    "    {{- '<|start_header_id|>' + message['role'] + '<|end_header_id|>\\n\\n'+ message['content'] | trim + '<|eot_id|>' }}\n"
    "{%- endfor %}\n"
    "{%- if add_generation_prompt %}\n"
    "    {{- '<|start_header_id|>assistant<|end_header_id|>\\n\\n' }}\n"
    "{%- endif %}\n"
)

MISTRAL = (
    "{%- if messages[0]['role'] == 'system' %}\n"
    "    {%- set system_message = messages[0]['content'] %}\n"
    "    {%- set loop_messages = messages[1:] %}\n"
    "{%- else %}\n"
    "    {%- set loop_messages = messages %}\n"
    "{%- endif %}\n"
    "\n"
    "{{- bos_token }}\n"
    "{%- for message in loop_messages %}\n"
    "    {%- if (message['role'] == 'user') != (loop.index0 % 2 == 0) %}\n"
    "        {{- raise_exception('After the optional system message, conversation roles must alternate user/assistant/user/assistant/...') }}\n"
    "    {%- endif %}\n"
    "    {%- if message['role'] == 'user' %}\n"
    "        {%- if loop.first and system_message is defined %}\n"
    "            {{- ' [INST] ' + system_message + '\\n\\n' + message['content'] + ' [/INST]' }}\n"
    "        {%- else %}\n"
    "            {{- ' [INST] ' + message['content'] + ' [/INST]' }}\n"
    "        {%- endif %}\n"
    "    {%- elif message['role'] == 'assistant' %}\n"
    "        {{- ' ' + message['content'] + eos_token}}\n"
    "    {%- else %}\n"
    "        {{- raise_exception('Only user and assistant roles are supported, with the exception of an initial optional system message!') }}\n"
    "    {%- endif %}\n"
    "{%- endfor %}\n"
)

CHATML_TOOLS = (
    "{%- if tools %}\n"
    "{{- '<|im_start|>system\\n' }}\n"
    "{%- if messages[0].role == 'system' %}{{- messages[0].content + '\\n\\n' }}{%- endif %}\n"
    "{{- '# Tools\\n\\n<tools>' }}\n"
    "{%- for tool in tools %}\n"
    "{{- '\\n' }}{{- tool | tojson }}\n"
    "{%- endfor %}\n"
    "{{- '\\n</tools><|im_end|>\\n' }}\n"
    "{%- elif messages[0].role == 'system' %}\n"
    "{{- '<|im_start|>system\\n' + messages[0].content + '<|im_end|>\\n' }}\n"
    "{%- endif %}\n"
    "{%- set ns = namespace(multi_step_tool=true, last_query_index=messages|length - 1) %}\n"
    "{%- for message in messages[::-1] %}\n"
    "{%- set index = (messages|length - 1) - loop.index0 %}\n"
    "{%- if ns.multi_step_tool and message.role == 'user' %}\n"
    "{%- set ns.multi_step_tool = false %}\n"
    "{%- set ns.last_query_index = index %}\n"
    "{%- endif %}\n"
    "{%- endfor %}\n"
    "{%- for message in messages %}\n"
    "{%- if message.role == 'system' and loop.first %}{% continue %}{% endif %}\n"
    "{{- '<|im_start|>' + message.role + '\\n' + message.content.strip() }}\n"
    "{%- if message.tool_calls is defined %}\n"
    "{%- for call in message.tool_calls %}\n"
    "{{- '\\n<tool_call>\\n{\"name\": \"' + call.function.name + '\", \"arguments\": ' + call.function.arguments | tojson + '}\\n</tool_call>' }}\n"
    "{%- endfor %}\n"
    "{%- endif %}\n"
    "{{- '<|im_end|>\\n' }}\n"
    "{%- endfor %}\n"
    "{%- if add_generation_prompt %}{{- '<|im_start|>assistant\\n' }}{%- endif %}\n"
    "{#- last query: {{ ns.last_query_index }} #}"
)

# (name, environment, template, variables)
CASES = [
    # values and their str() forms
    ("str_forms", "default", "{{ 1 }}|{{ 1.0 }}|{{ 1.5e20 }}|{{ 0.1 + 0.2 }}|{{ true }}|{{ none }}|{{ 'a' }}|{{ [1, 'a', none, 2.5] }}|{{ {'k': 'v', 'n': [true]} }}|{{ (1,) }}|{{ () }}|{{ (1, 'x') }}", {}),
    ("json_values", "default", "{{ d }}|{{ d.a }}|{{ d['b'] }}|{{ l }}|{{ l[1] }}|{{ f }}|{{ big }}", {"d": {"a": 1, "b": [1.25, None, False]}, "l": ["x", "y"], "f": 1e-05, "big": 12345678901234}),
    ("float_repr", "default", "{{ 1/3 }} {{ 10/2 }} {{ 2**0.5 }} {{ 1e16 }} {{ 123456789.0 }} {{ -0.0 }} {{ 7 // 2 }} {{ -7 // 2 }} {{ -7 % 3 }} {{ 7.5 % 2 }} {{ 2**10 }} {{ 2**-1 }}", {}),
    ("string_escapes", "default", "{{ 'a\\nb\\t\"q\"' }}|{{ \"it's\" }}|{{ ['it\\'s', 'x\"y', 'a\\\\b'] }}|{{ 'caf\\u00e9' }}|{{ ['caf\\u00e9', '\\x01'] }}", {}),
    ("arith", "default", "{{ 1 + 2 * 3 }} {{ (1 + 2) * 3 }} {{ 10 - 4 - 3 }} {{ 2 ** 3 ** 2 }} {{ -2 ** 2 }} {{ 'ab' * 3 }} {{ [1] * 3 }} {{ 3 * 'x' }} {{ 'a' ~ 1 ~ none ~ [2] }} {{ 1 + true }}", {}),
    ("compare", "default", "{{ 1 < 2 < 3 }} {{ 3 > 2 > 2 }} {{ 1 == 1.0 }} {{ 'a' < 'b' }} {{ [1, 2] < [1, 3] }} {{ 'b' in 'abc' }} {{ 2 not in [1, 3] }} {{ 'k' in {'k': 1} }} {{ none == none }} {{ 1 != 2 }}", {}),
    ("logic", "default", "{{ 0 or 'x' }} {{ 1 and 'y' }} {{ [] or {} }} {{ not 0 }} {{ none or none }} {{ 'a' if false }}|{{ 'a' if 0 else 'b' }} {{ 1 if 1 else 2 if 2 else 3 }}", {}),
    ("undefined_print", "default", "[{{ missing }}] [{{ missing | default('d') }}] [{{ none | default('d') }}] [{{ '' | default('d', true) }}] [{{ missing is defined }}] [{{ missing is undefined }}] [{{ missing ~ 'x' }}] [{{ missing | length }}] [{% for x in missing %}{{ x }}{% else %}empty{% endfor %}]", {}),
    ("undefined_attr_error", "default", "{{ missing.attr }}", {}),
    ("undefined_call_error", "default", "{{ missing() }}", {}),
    ("undefined_arith_error", "default", "{{ missing + 1 }}", {}),
    ("dict_missing_key", "default", "[{{ d.nokey }}][{{ d['nokey'] }}][{{ d.get('nokey', 'fb') }}][{{ d.nokey is defined }}]", {"d": {"a": 1}}),
    ("dict_missing_key_attr_error", "default", "{{ d.nokey.deeper }}", {"d": {"a": 1}}),
    ("list_index", "default", "{{ l[0] }} {{ l[-1] }} [{{ l[10] }}] {{ l.0 }}", {"l": [1, 2, 3]}),
    ("slicing", "default", "{{ l[1:] }} {{ l[:2] }} {{ l[::-1] }} {{ l[-2:] }} {{ l[::2] }} {{ s[1:4] }} {{ s[::-1] }} {{ s[-3:] }} {{ l[5:] }} {{ t[1:] }}", {"l": [1, 2, 3, 4, 5], "s": "abcdef", "t": ["x", "y"]}),
    ("unicode_slicing", "default", "{{ s[1:3] }}|{{ s|length }}|{{ s[0] }}|{{ s|reverse }}|{{ s.find('é') }}", {"s": "héllo wörld"}),
    ("type_error_add", "default", "{{ 1 + 'a' }}", {}),
    ("type_error_str_add", "default", "{{ 'a' + 1 }}", {}),
    ("zero_division", "default", "{{ 1 / 0 }}", {}),
    ("str_percent", "default", "{{ '%s and %d' % ('x', 3) }} {{ '%05.2f|%-4s|%x' % (3.14159, 'ab', 255) }} {{ '%(a)s' % {'a': 1} }} {{ '%r' % 'q' }} {{ '%%' % () }}", {}),
    # statements
    ("if_elif_else", "default", "{% for v in [0, 1, 2] %}{% if v == 0 %}zero{% elif v == 1 %}one{% else %}many{% endif %};{% endfor %}", {}),
    ("for_loop_vars", "default", "{% for x in 'abc' %}{{ loop.index }}{{ loop.index0 }}{{ loop.revindex }}{{ loop.revindex0 }}{{ loop.first }}{{ loop.last }}{{ loop.length }}{{ x }}|{% endfor %}", {}),
    ("for_prev_next", "default", "{% for x in [1, 2, 3] %}{{ loop.previtem }}<{{ x }}>{{ loop.nextitem }};{% endfor %}", {}),
    ("for_cycle_changed", "default", "{% for x in [1, 1, 2, 3, 3] %}{{ loop.cycle('a', 'b') }}{% if loop.changed(x) %}!{% endif %}{% endfor %}", {}),
    ("for_else", "default", "{% for x in [] %}x{% else %}none{% endfor %}|{% for x in [1] %}{{ x }}{% else %}none{% endfor %}", {}),
    ("for_filter", "default", "{% for x in range(10) if x is odd %}{{ x }}{{ loop.length }},{% endfor %}", {}),
    ("for_unpack_items", "default", "{% for k, v in d.items() %}{{ k }}={{ v }};{% endfor %}{% for k in d %}{{ k }}{% endfor %}{% for a, b in [(1, 2), [3, 4]] %}{{ a + b }}{% endfor %}", {"d": {"z": 1, "a": 2, "m": 3}}),
    ("for_nested_loop", "default", "{% for a in [1, 2] %}{% for b in 'xy' %}{{ loop.index }}{{ a }}{{ b }} {% endfor %}{{ loop.index }}|{% endfor %}", {}),
    ("for_recursive", "default", "{% for item in tree recursive %}[{{ item.name }}{% if item.children %}:{{ loop(item.children) }}{% endif %}@{{ loop.depth }}]{% endfor %}", {"tree": [{"name": "a", "children": [{"name": "b", "children": []}, {"name": "c", "children": [{"name": "d"}]}]}]}),
    ("for_scope", "default", "{% set x = 1 %}{% for i in [1, 2] %}{% set x = x + i %}{{ x }}{% endfor %}|{{ x }}", {}),
    ("namespace", "default", "{% set ns = namespace(total=0, items=[]) %}{% for i in [1, 2, 3] %}{% set ns.total = ns.total + i %}{% endfor %}{{ ns.total }} {{ ns }}", {}),
    ("set_tuple", "default", "{% set a, b = 1, 2 %}{{ a }}{{ b }}{% set c = 1, 2 %}{{ c }}", {}),
    ("set_block", "default", "{% set body %}Hello {{ name }}!{% endset %}[{{ body }}]{% set shout | upper %}quiet {{ name }}{% endset %}{{ shout }}", {"name": "Ann"}),
    ("macro", "default", "{% macro greet(name, punct='!') %}Hi {{ name }}{{ punct }}{% endmacro %}{{ greet('A') }} {{ greet('B', '?') }} {{ greet(name='C') }} {{ greet }}", {}),
    ("macro_varargs_kwargs", "default", "{% macro m(a) %}{{ a }}{{ varargs }}{{ kwargs }}{% endmacro %}{{ m(1, 2, 3, x=4) }}", {}),
    ("macro_caller", "default", "{% macro box(title) %}<{{ title }}:{{ caller() }}>{% endmacro %}{% call box('T') %}inner {{ 1 + 1 }}{% endcall %}", {}),
    ("call_with_args", "default", "{% macro each(items) %}{% for i in items %}{{ caller(i) }}{% endfor %}{% endmacro %}{% call(x) each([1, 2]) %}({{ x }}){% endcall %}", {}),
    ("macro_too_many_args", "default", "{% macro m(a) %}{{ a }}{% endmacro %}{{ m(1, 2) }}", {}),
    ("macro_missing_arg", "default", "{% macro m(a, b) %}[{{ a }}|{{ b }}]{% endmacro %}{{ m(1) }}", {}),
    ("macro_recursive", "default", "{% macro fact(n) %}{% if n <= 1 %}1{% else %}{{ n * fact(n - 1)|int }}{% endif %}{% endmacro %}{{ fact(5) }}", {}),
    ("filter_block", "default", "{% filter upper %}hello {{ name }}{% endfilter %}|{% filter replace('a', 'o') | title %}banana{% endfilter %}", {"name": "bo"}),
    ("with_block", "default", "{% with a = 1, b = 2 %}{{ a + b }}{% endwith %}[{{ a }}]{% set x = 5 %}{% with x = x + 1 %}{{ x }}{% endwith %}{{ x }}", {}),
    ("raw_block", "default", "{% raw %}{{ not rendered }} {% if %}{% endraw %}|{%- raw -%}  x  {%- endraw -%}|", {}),
    ("comments", "default", "a{# comment {{ x }} #}b{#- trimmed -#}  c", {}),
    ("print_tag_like", "default", "{{ 'a', 'b' }}", {}),
    ("whitespace_control", "default", "a  {{- ' b ' -}}  c\n  {%- if true %}  d  {% endif -%}\n  e", {}),
    ("trim_blocks", "trim", "{% if true %}\nline\n{% endif %}\n  {% for i in [1,2] %}\n{{ i }}\n{% endfor %}\nend{# c #}\nX{% if true +%}\nkept{% endif %}", {}),
    ("lstrip_blocks", "lstrip", "start\n    {% if true %}\n    body\n    {% endif %}\n  {{ 'var' }}\n\t{%+ if true %}plus{% endif %}\n  {# comment #}\nend", {}),
    ("trim_lstrip", "trim_lstrip", "<ul>\n  {% for i in items %}\n    <li>{{ i }}</li>\n  {% endfor %}\n</ul>\n", {"items": ["a", "b"]}),
    ("trailing_newline_dropped", "default", "line\n", {}),
    ("trailing_newline_kept", "keep_newline", "line\n", {}),
    ("crlf_newlines", "crlf", "a\nb\r\nc{{ 'x\ny' }}", {}),
    ("line_statements", "line_statements", "# for i in [1, 2]\nitem {{ i }} ## note\n# endfor\n  # if true\nyes\n  # endif\ndone", {}),
    ("bracket_delimiters", "brackets", "<% for i in [1, 2] %><< i >>,<% endfor %><# c #>{{ literal }}", {}),
    ("autoescape", "autoescape", "{{ s }}|{{ s|safe }}|{{ s|e }}|{{ '<b>'|safe ~ s }}|{{ d }}", {"s": "<a href='x'>&</a>", "d": {"k": "<>"}}),
    # filters
    ("filters_text", "default", "{{ 'hello world'|title }}|{{ 'hELLO'|capitalize }}|{{ 'Ab'|upper }}{{ 'Ab'|lower }}|{{ '  x  '|trim }}|{{ 'xxaxx'|trim('x') }}|{{ 'a-b'|replace('-', '+') }}|{{ 'abc'|center(9) }}|{{ 'one two three'|wordcount }}|{{ 'abc'|reverse }}|{{ 'hello-world foo_bar'|title }}", {}),
    ("filters_truncate", "default", "{{ 'The quick brown fox jumps over the lazy dog'|truncate(20) }}|{{ 'The quick brown fox jumps'|truncate(10, true) }}|{{ 'short'|truncate(10) }}|{{ 'The quick brown fox'|truncate(15, false, '..', 0) }}", {}),
    ("filters_indent", "default", "{{ 'a\\nb\\n\\nc'|indent }}|{{ 'a\\nb'|indent(2, true) }}|{{ 'a\\n\\nb'|indent('> ', blank=true) }}", {}),
    ("filters_numbers", "default", "{{ -3|abs }} {{ 3.7|int }} {{ '42'|int }} {{ '4.2'|int }} {{ 'x'|int(7) }} {{ '0x1A'|int(0, 16) }} {{ '3.5'|float }} {{ 'x'|float }} {{ 2.5|round }} {{ 3.5|round }} {{ 2.567|round(2) }} {{ 2.1|round(0, 'ceil') }} {{ 2.9|round(0, 'floor') }} {{ 5|round }}", {}),
    ("filters_lists", "default", "{{ l|first }} {{ l|last }} {{ l|length }} {{ l|sum }} {{ l|min }} {{ l|max }} {{ l|sort }} {{ l|sort(reverse=true) }} {{ l|unique|list }} {{ l|join('-') }} {{ l|reverse|list }} {{ 'ab'|list }}", {"l": [3, 1, 2, 3]}),
    ("filters_attr", "default", "{{ users|map(attribute='name')|join(', ') }}|{{ users|selectattr('admin')|map(attribute='name')|list }}|{{ users|rejectattr('admin')|list|length }}|{{ users|sort(attribute='age')|map(attribute='name')|list }}|{{ users|sum(attribute='age') }}|{{ users|max(attribute='age') }}", {"users": [{"name": "b", "age": 30, "admin": True}, {"name": "a", "age": 20, "admin": False}]}),
    ("filters_select", "default", "{{ range(10)|select('even')|list }} {{ range(5)|reject('odd')|list }} {{ [0, 1, '', 'x']|select|list }} {{ [1, 2, 3]|select('>', 1)|list }} {{ ['a', 'B']|map('upper')|list }}", {}),
    ("filters_dict", "default", "{{ d|dictsort }} {{ d|dictsort(by='value', reverse=true) }} {{ d|items|list }} {{ d|length }} {{ d|list }}", {"d": {"b": 2, "A": 3, "c": 1}}),
    ("filters_batch_slice", "default", "{{ range(7)|batch(3)|list }} {{ range(5)|batch(2, 'x')|list }} {{ range(7)|slice(3)|list }}", {}),
    ("filters_groupby", "default", "{% for g in people|groupby('city') %}{{ g.grouper }}:{{ g.list|map(attribute='n')|join(',') }};{% endfor %}{% for city, ps in people|groupby('city') %}{{ city }}{{ ps|length }}{% endfor %}", {"people": [{"n": "x", "city": "B"}, {"n": "y", "city": "A"}, {"n": "z", "city": "B"}]}),
    ("filters_format_string", "default", "{{ '%s-%s'|format(1, 'a') }} {{ 1|string ~ 2 }} {{ [1]|string }} {{ none|string }} {{ 'a,b'|replace(',', ';') }} {{ 1000|filesizeformat }} {{ 1500000|filesizeformat(true) }}", {}),
    ("filters_tojson_default", "default", "{{ d|tojson }}|{{ d|tojson(2) }}|{{ '<&>\\''|tojson }}", {"d": {"b": [1, 2.5, None], "a": "é"}}),
    ("filters_default_env_misc", "default", "{{ 'x'|default('y') }} {{ [1, 2]|batch(1)|list|length }} {{ d|xmlattr }} {{ 'a b'|urlencode }} {{ {'a': 'b c'}|urlencode }} {{ '<p>hi</p>  there'|striptags }}", {"d": {"class": "x", "id": None}}),
    ("filter_unknown", "default", "{{ 1|nosuchfilter }}", {}),
    ("test_unknown", "default", "{{ 1 is nosuchtest }}", {}),
    # tests
    ("tests", "default", "{{ 3 is odd }}{{ 4 is even }}{{ 9 is divisibleby 3 }}{{ none is none }}{{ 1 is number }}{{ 'a' is string }}{{ {} is mapping }}{{ [] is sequence }}{{ [] is iterable }}{{ 1 is integer }}{{ 1.0 is float }}{{ true is boolean }}{{ true is true }}{{ 0 is false }}{{ 'ab' is lower }}{{ 'AB' is upper }}{{ 1 is eq 1 }}{{ 2 is gt 1 }}{{ 1 is in [1] }}{{ 'upper' is filter }}{{ 'odd' is test }}{{ range is callable }}{{ 1 is sameas 1 }}{{ x is not defined }}", {}),
    # methods
    ("str_methods", "default", "{{ ' a b '.strip() }}|{{ 'a,b,,c'.split(',') }}|{{ ' a  b '.split() }}|{{ 'a b c'.split(' ', 1) }}|{{ 'a b c'.rsplit(' ', 1) }}|{{ 'abc'.startswith('ab') }}{{ 'abc'.endswith(('x', 'c')) }}|{{ 'Ab'.upper() }}{{ 'Ab'.lower() }}|{{ 'x'.join(['1', '2']) }}|{{ 'hello'.replace('l', 'L', 1) }}|{{ 'hello'.find('l') }}{{ 'hello'.rfind('l') }}{{ 'hello'.count('l') }}|{{ 'a\\nb\\r\\nc'.splitlines() }}|{{ 'hello world'.title() }}|{{ 'hello'.capitalize() }}|{{ '42'.isdigit() }}{{ 'ab'.isalpha() }}{{ ' '.isspace() }}|{{ 'x'.ljust(3, '.') }}{{ 'x'.rjust(3) }}{{ 'x'.center(4, '*') }}{{ '7'.zfill(3) }}|{{ 'a=b=c'.partition('=') }}|{{ 'xxhixx'.lstrip('x') }}{{ 'xxhixx'.rstrip('x') }}", {}),
    ("str_format_method", "default", "{{ '{} {}'.format('a', 1) }}|{{ '{0}{1}{0}'.format('x', 'y') }}|{{ '{name}!'.format(name='N') }}|{{ '{:>5}|{:<4}|{:^6}'.format('r', 'l', 'c') }}|{{ '{:.2f} {:e} {:,} {:08.3f} {:+d} {:x} {:#b} {:%}'.format(3.14159, 12345.678, 1234567, -3.14159, 5, 255, 5, 0.25) }}|{{ '{!r} {!s}'.format('q', 'q') }}|{{ '{0[0]} {0[1]}'.format(l) }}|{{ '{d[k]}'.format(d=d) }}|{{ '{{literal}}'.format() }}|{{ '{:*^9}'.format('mid') }}|{{ '{:.3}'.format(1.0) }}|{{ '{:g}'.format(1e20) }}", {"l": ["p", "q"], "d": {"k": "v"}}),
    ("list_methods", "default", "{% set l = [3, 1, 2] %}{{ l.index(1) }}{{ l.count(3) }}{% set _ = l.append(4) %}{{ l }}{% set _ = l.pop() %}{{ l }}{% set _ = l.sort() %}{{ l }}{% set _ = l.extend([9]) %}{{ l }}{% set _ = l.insert(0, 0) %}{{ l }}{% set _ = l.reverse() %}{{ l }}", {}),
    ("dict_methods", "default", "{{ d.items()|list }} {{ d.keys()|list }} {{ d.values()|list }} {{ d.get('a') }} {{ d.get('x') }} {{ d.get('x', 0) }}{% set _ = d.update({'c': 3}) %} {{ d }}{% set _ = d.setdefault('e', 5) %} {{ d }} {{ d.pop('a') }} {{ d }}", {"d": {"a": 1, "b": 2}}),
    ("dict_item_method_names", "default", "{{ d['items'] }} {{ d.items is defined }} {{ d['keys'] is defined }}", {"d": {"items": "I"}}),
    # globals
    ("globals_default", "default", "{{ range(3)|list }} {{ range(1, 10, 3)|list }} {{ range(3) }} {{ dict(a=1, b='x') }} {% set c = cycler('a', 'b') %}{{ c.next() }}{{ c.next() }}{{ c.next() }}{{ c.current }} {% set j = joiner('+') %}{% for i in [1, 2, 3] %}{{ j() }}{{ i }}{% endfor %}", {}),
    ("globals_restricted", "restricted", "{len(items)} {range(3)|list} {enumerate(items)|list} {zip(items, [1, 2])|list} {max(items)} {min(3, 1, 2)} {sum([1, 2, 3])} {abs(-2)} {round(2.5)} {round(2.675, 2)} {round(7)}", {"items": ["a", "b"]}),
    ("restricted_greeting", "restricted", "Hello {name}!", {"name": "World"}),
    ("restricted_blocks", "restricted", "{% for i in items %}{i}{% if not loop.last %}, {% endif %}{% endfor %} {# c #}", {"items": [1, 2]}),
    ("restricted_no_safe_filter", "restricted", "{name|safe}", {"name": "x"}),
    ("restricted_json_in_text", "restricted", "Return {\"a\": 1}", {}),
    ("restricted_no_tojson", "restricted", "{d|tojson}", {"d": {}}),
    ("restricted_no_dict_global", "restricted", "{dict(a=1)}", {}),
    ("sanitized_default_delims", "sanitized", "{{ name|upper }} {{ range(2)|list }} {{ len('abc') }}", {"name": "x"}),
    # sandbox
    ("sandbox_dunder_attr_renders_empty", "default", "[{{ ''.__class__ }}][{{ d.__class__ }}]", {"d": {}}),
    ("sandbox_dunder_attr_use_refused", "default", "{{ ''.__class__.__mro__ }}", {}),
    ("sandbox_underscore_call_refused", "default", "{{ ''.__len__() }}", {}),
    ("sandbox_format_refused", "default", "{{ '{0.__class__}'.format('x') }}", {}),
    ("immutable_append_refused", "immutable", "{% set l = [1] %}{{ l.append(2) }}", {}),
    ("immutable_update_refused", "immutable", "{% set d = {} %}{{ d.update({'a': 1}) }}", {}),
    ("immutable_read_methods", "immutable", "{% set d = {'a': 1} %}{{ d.items()|list }} {{ d.get('a') }} [{{ [1].append }}]", {}),
    ("immutable_namespace_ok", "immutable", "{% set ns = namespace(x=1) %}{% set ns.x = ns.x + 1 %}{{ ns.x }}", {}),
    ("set_attr_non_namespace", "default", "{% set d = {} %}{% set d.x = 1 %}", {}),
    # syntax errors
    ("syntax_unclosed_if", "default", "{% if x %}never closed", {}),
    ("syntax_unknown_tag", "default", "{% frobnicate %}", {}),
    ("syntax_bad_expression", "default", "{{ 1 + }}", {}),
    ("syntax_unclosed_variable", "default", "{{ x ", {}),
    ("syntax_break_without_extension", "default", "{% for x in [1] %}{% break %}{% endfor %}", {}),
    ("syntax_unclosed_comment", "default", "{# never closed", {}),
    # analysis
    ("keys_set_in_branch", "default", "{% if a %}{% set x = 1 %}{% endif %}{{ x }}{{ y }}", {"a": True}),
    ("keys_set_in_both_branches", "default", "{% if a %}{% set x = 1 %}{% else %}{% set x = 2 %}{% endif %}{{ x }}", {"a": False}),
    ("keys_load_before_set", "default", "{{ x }}{% set x = 1 %}{{ x }}", {"x": 0}),
    ("keys_loop_targets", "default", "{% for i in items %}{{ i }}{{ loop.index }}{{ outer }}{% endfor %}{% for k, v in d.items() %}{{ k }}{% endfor %}", {"items": [1], "outer": "o", "d": {}}),
    ("keys_macro", "default", "{% macro m(a, b=dflt) %}{{ a }}{{ b }}{{ free }}{{ caller is defined }}{% endmacro %}{{ m(arg) }}", {"dflt": 1, "free": 2, "arg": 3}),
    ("keys_set_later_in_loop_scope", "default", "{% for i in r %}{{ z }}{% endfor %}{% set z = 1 %}", {"r": [1]}),
    ("keys_namespace", "default", "{% set ns = namespace(a=start) %}{% set ns.a = ns.a + step %}{{ ns.a }}", {"start": 1, "step": 2}),
    ("keys_with_filter_call", "default", "{% with q = p %}{{ q }}{% endwith %}{% filter replace(old, new) %}x{% endfilter %}{% call m() %}{{ inner }}{% endcall %}", {"p": 1, "old": "x", "new": "y", "m": None}),
    ("keys_globals_excluded", "default", "{{ range(n)|list }}{{ namespace is defined }}", {"n": 2}),
    ("keys_restricted_len", "restricted", "{len(items)}{% for item in items %}{item}{% endfor %}", {"items": [1]}),
    # chat templates
    ("chat_llama3", "chat", LLAMA3, {"messages": MESSAGES, "bos_token": "<|begin_of_text|>", "eos_token": "<|eot_id|>", "tools": None, "add_generation_prompt": True}),
    ("chat_llama3_tools", "chat", LLAMA3, {"messages": MESSAGES, "bos_token": "<|begin_of_text|>", "tools": TOOLS, "add_generation_prompt": False}),
    ("chat_mistral", "chat", MISTRAL, {"messages": MESSAGES + [{"role": "assistant", "content": "Sunny."}], "bos_token": "<s>", "eos_token": "</s>"}),
    ("chat_mistral_bad_roles", "chat", MISTRAL, {"messages": [{"role": "assistant", "content": "x"}], "bos_token": "<s>", "eos_token": "</s>"}),
    ("chat_chatml_tools", "chat", CHATML_TOOLS, {"messages": MESSAGES + [{"role": "assistant", "content": " Calling. ", "tool_calls": [{"function": {"name": "get_weather", "arguments": {"city": "Paris", "unit": "°C"}}}]}], "tools": TOOLS, "add_generation_prompt": True}),
    ("chat_generation_tag", "chat", "{% for m in messages %}{% if m.role == 'assistant' %}{% generation %}[{{ m.content }}]{% endgeneration %}{% else %}{{ m.content }}{% endif %}\n{% endfor %}", {"messages": MESSAGES}),
    ("chat_loop_controls", "chat", "{% for i in range(10) %}{% if i == 2 %}{% continue %}{% endif %}{% if i == 5 %}{% break %}{% endif %}{{ i }}{% endfor %}", {}),
    ("chat_tojson_indent", "chat", "{{ tools|tojson(indent=2) }}\n{{ {'é': [1, 2]}|tojson }}\n{{ {'b': 1, 'a': 2}|tojson(separators=(',', ':')) }}", {"tools": TOOLS}),
    ("chat_immutable_append", "chat", "{% set l = [] %}{{ l.append(1) }}", {}),
    ("chat_raise_exception", "chat", "{{ raise_exception('bad input') }}", {}),
    ("chat_trim_lstrip_layout", "chat", "{% for m in messages %}\n    {% if m.role == 'user' %}\n    U: {{ m.content }}\n    {% else %}\n    A: {{ m.content }}\n    {% endif %}\n{% endfor %}\n", {"messages": MESSAGES[1:3]}),
    # containers that hold themselves print as Python prints them
    ("cycle_dict", "default", "{% set d = {} %}{% set _ = d.update({'d': d}) %}{{ d }}", {}),
    ("cycle_list", "default", "{% set l = [] %}{% set _ = l.append(l) %}{{ l }}|{{ l == l }}|{{ [l] }}|{{ '%s' % [l] }}|{{ l|string }}|{{ '{}'.format(l) }}|{{ l ~ 1 }}", {}),
    ("cycle_through_tuple", "default", "{% set l = [] %}{% set _ = l.append((l,)) %}{{ l }}", {}),
    ("cycle_namespace", "default", "{% set ns = namespace() %}{% set ns.self = ns %}{{ ns }}", {}),
    ("cycle_tojson", "default", "{% set l = [] %}{% set _ = l.append(l) %}{{ l|tojson }}", {}),
    ("cycle_compare_two", "default", "{% set a = [] %}{% set b = [] %}{% set _ = a.append(a) %}{% set _ = b.append(b) %}{{ a == b }}", {}),
    # format fields and printf conversions that Python refuses
    ("format_index_digits", "default", "{{ '{99999999999999999999}'.format(1) }}", {}),
    ("format_precision_digits", "default", "{{ '{:.99999999999999999999}'.format(1.0) }}", {}),
    ("format_precision_too_big", "default", "{{ '{:.20000000000f}'.format(1.0) }}", {}),
    ("percent_precision_too_big", "default", "{{ '%.20000000000f' % 1.0 }}", {}),
    ("percent_width_too_big", "default", "{{ '%99999999999999999999d' % 1 }}", {}),
    ("format_char_out_of_range", "default", "{{ '{:c}'.format(1114112) }}", {}),
    ("percent_char_out_of_range", "default", "{{ '%c' % 1114112 }}", {}),
    ("percent_char_two_chars", "default", "{{ '%c' % 'ab' }}", {}),
    ("format_long_precision", "default", "{{ '%.600f' % 1.5 }}|{{ '{:.400e}'.format(2.5) }}", {}),
    ("int_filter_infinity", "default", "{{ 'inf'|int }}", {}),
    # Unicode case mapping, and the tests and branches that depend on it
    ("case_mapping", "default", "{{ 'straße'|upper }}|{{ 'ΟΔΟΣ ΟΔΟΣ.'|lower }}|{{ 'éTÉ'|capitalize }}|{{ 'ǆemal ßtraße-ñu'|title }}|{{ 'ﬁnal ǆ'|title }}|{{ 'İx'|lower }}|{{ 'Straße'.casefold() }}|{{ 'Σσς'.swapcase() }}|{{ 'hello wörld ǆ'.title() }}|{{ 'ÀB'.upper() }}|{{ 'ÀB'.lower() }}", {}),
    ("case_tests", "default", "{{ 'ÉCOLE' is upper }}|{{ 'école' is lower }}|{{ 'ÉCOLE' is lower }}|{{ 'École' is upper }}|{{ 'ΩΜΈΓΑ'.isupper() }}|{{ 'ωμέγα'.islower() }}|{{ 'ǅemal'.istitle() }}|{{ 'Élan Vital'.istitle() }}|{{ 'élan Vital'.istitle() }}|{{ '123'.isupper() }}", {}),
    ("case_branch", "default", "{% for w in words %}{% if w is upper %}[{{ w }}!]{% elif w is lower %}({{ w }}){% else %}{{ w }}{% endif %}{% endfor %}", {"words": ["ÉTÉ", "été", "Été", "ДОМ", "дом", "42"]}),
    ("case_insensitive_sort", "default", "{{ words|sort|join(',') }}|{{ words|unique|join(',') }}", {"words": ["Éa", "éb", "ÉA", "ea"]}),
    # several sort keys, reversed ties, attributes only, wrapping, integer prefixes
    ("sort_several_attributes", "default", "{{ items|sort(attribute='a,b')|map(attribute='n')|join(',') }}|{{ items|sort(attribute='a,b', reverse=true)|map(attribute='n')|join(',') }}|{{ items|sort(attribute='b')|map(attribute='n')|join(',') }}", {"items": [{"n": 1, "a": 2, "b": "y"}, {"n": 2, "a": 1, "b": "z"}, {"n": 3, "a": 2, "b": "x"}, {"n": 4, "a": 1, "b": "z"}, {"n": 5, "a": 1, "b": "a"}]}),
    ("dictsort_reverse_ties", "default", "{{ d|dictsort(by='value', reverse=true) }}|{{ d|dictsort(by='value') }}|{{ d|dictsort(reverse=true) }}", {"d": {"b": 1, "a": 2, "c": 1, "e": 2, "d": 0}}),
    ("attr_reads_attributes", "default", "{% set ns = namespace(x=5) %}[{{ d|attr('key') }}]|{{ (d|attr('key')) is defined }}|{{ (d|attr('items'))()|list }}|{{ ns|attr('x') }}|{{ (l|attr('count'))(1) }}", {"d": {"key": 1}, "l": [1, 1]}),
    ("wordwrap_like_textwrap", "default", "{{ text|wordwrap(10) }}\n--\n{{ text|wordwrap(7, break_long_words=false) }}\n--\n{{ text|wordwrap(12, wrapstring='<br>') }}\n--\n{{ text|wordwrap(9, break_on_hyphens=false) }}\n--\n{{ 'ééééé ééééé éé'|wordwrap(5) }}", {"text": "Le café est très bon.\n\nA supercalifragilistic word, self-explanatory and well-known.\n  indented  line\twith tab"}),
    ("int_filter_bases", "default", "{{ '0x1f'|int(base=0) }}|{{ '0o17'|int(0, 0) }}|{{ '0b101'|int(base=0) }}|{{ '0x1F'|int(base=16) }}|{{ '010'|int(base=0) }}|{{ '1_000'|int }}|{{ 'ff'|int(base=16) }}|{{ ' -0x_ff '|int(base=0) }}|{{ '12'|int(base=99) }}|{{ '3.9'|int }}|{{ 'nan'|int(7) }}|{{ '0b2'|int(5, 0) }}|{{ 'z'|int(base=36) }}|{{ 1e15|int }}|{{ '00'|int(base=0) }}", {}),
]


def error_info(exc):
    return [cls.__name__ for cls in type(exc).__mro__ if cls not in (object, BaseException)]


def main():
    out = []
    for name, env_kind, template, variables in CASES:
        env = ENVIRONMENTS[env_kind]()
        case = {"name": name, "env": env_kind, "template": template, "variables": variables}
        try:
            case["keys"] = sorted(meta.find_undeclared_variables(env.parse(template)))
        except Exception as exc:  # noqa: BLE001 - the error kind is the expected result
            case["keys_error"] = error_info(exc)
        try:
            # Rendering may change the variables (list.append, dict.update); keep the inputs as given.
            case["output"] = env.from_string(template).render(**json.loads(json.dumps(variables)))
        except Exception as exc:  # noqa: BLE001
            case["error"] = error_info(exc)
            case["error_message"] = str(exc)
        out.append(case)
    path = os.path.join(HERE, "goldens.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump({"generator": "jinja2 " + jinja2.__version__, "cases": out}, f, ensure_ascii=False, indent=1)
        f.write("\n")
    print(f"wrote {len(out)} cases to {path}")


def chat_template_fixtures():
    """The tokenizer folders of the prompt-formatter tests and the texts Jinja2 renders for them."""
    base = os.path.join(HERE, "..", "chat_templates")
    os.makedirs(os.path.join(base, "llama3"), exist_ok=True)
    os.makedirs(os.path.join(base, "mistral"), exist_ok=True)
    with open(os.path.join(base, "llama3", "tokenizer_config.json"), "w", encoding="utf-8") as f:
        json.dump({"bos_token": "<|begin_of_text|>",
                   "eos_token": {"__type": "AddedToken", "content": "<|eot_id|>", "lstrip": False},
                   "chat_template": LLAMA3, "tokenizer_class": "PreTrainedTokenizerFast"}, f, indent=2)
    with open(os.path.join(base, "mistral", "tokenizer_config.json"), "w", encoding="utf-8") as f:
        json.dump({"bos_token": "<s>", "eos_token": "</s>", "unk_token": "<unk>",
                   "chat_template": [{"name": "default", "template": MISTRAL},
                                     {"name": "tool_use", "template": "unused"}]}, f, indent=2)
    env = chat_env()
    msgs = [{"role": "system", "content": "Be brief."}, {"role": "user", "content": "Hello\nthere"},
            {"role": "assistant", "content": "Hi"}, {"role": "user", "content": ""}]
    common = {"messages": msgs, "tools": None, "documents": None, "add_generation_prompt": False}
    expected = {
        "llama3": env.from_string(LLAMA3).render(bos_token="<|begin_of_text|>", eos_token="<|eot_id|>", **common),
        "mistral": env.from_string(MISTRAL).render(bos_token="<s>", eos_token="</s>", unk_token="<unk>", **common),
    }
    with open(os.path.join(base, "expected.json"), "w", encoding="utf-8") as f:
        json.dump(expected, f, indent=1, ensure_ascii=False)


if __name__ == "__main__":
    main()
    chat_template_fixtures()
