#!/usr/bin/perl
# Writes the section 3 manual page of the link's C interface from the
# comment blocks of its public header: the header's first block is the
# description, each "/* ---- Title ---- */" line starts a group, and each
# block that begins "Name: ..." and stands right before a declaration
# documents that declaration.
#
#   header2man.pl EkvoLink.h VERSION > EkvoLink.3
use strict;
use warnings;

my ($header, $version) = @ARGV;
die "usage: header2man.pl HEADER VERSION\n" unless defined $version;
open(my $in, '<', $header) or die "header2man.pl: cannot read $header: $!\n";
my @lines = <$in>;
close $in;
chomp @lines;

# roff text: backslashes escaped, no line that starts as a request.
sub roff {
    my ($t) = @_;
    $t =~ s/\\/\\e/g;
    $t =~ s/-/\\-/g;
    $t =~ s/^([.'])/\\&$1/mg;
    return $t;
}

# The text of a comment block, its lines joined into paragraphs.
sub block_text {
    my (@body) = @_;
    my @paras = ('');
    for my $l (@body) {
        $l =~ s/^\s*\/?\*+\/?\s?//;
        $l =~ s/\s*\*\/\s*$//;
        if ($l =~ /^\s*$/) {
            push @paras, '' if $paras[-1] ne '';
        } else {
            $paras[-1] .= ($paras[-1] eq '' ? '' : ' ') . $l;
        }
    }
    pop @paras if $paras[-1] eq '';
    return @paras;
}

my @intro;          # paragraphs of the first block
my @entries;        # [group, name, declaration, paragraphs]
my $group = '';
my $i = 0;
while ($i < @lines) {
    my $l = $lines[$i];
    if ($l =~ m{^/\* -+ (.+?) -+ \*/}) {
        $group = $1;
        $i++;
        next;
    }
    if ($l =~ m{^/\*}) {
        my @body = ($l);
        while ($body[-1] !~ m{\*/} && ++$i < @lines) { push @body, $lines[$i]; }
        $i++;
        my @paras = block_text(@body);
        if (!@intro) {
            @intro = @paras;
            next;
        }
        # The declaration after the block, up to its semicolon.
        my $decl = '';
        while ($i < @lines && $lines[$i] !~ /^\s*$/ && $lines[$i] !~ m{^\s*(/\*|#)}) {
            $decl .= ' ' . $lines[$i];
            last if $lines[$i] =~ /;\s*$/ && $lines[$i] !~ /^typedef/;
            $i++;
        }
        next unless $decl ne '' && @paras && $paras[0] =~ /^(\w+): /;
        my $name = $1;
        $decl =~ s/\b(EKVO_API|EKVO_STDCALL)\s+//g;
        $decl =~ s/\s+/ /g;
        $decl =~ s/^ //;
        $decl =~ s/;\s*/;\n/g;
        $paras[0] =~ s/^\w+: //;
        push @entries, [$group, $name, $decl, [@paras]];
        next;
    }
    $i++;
}
die "header2man.pl: no documented declarations in $header\n" unless @entries;

my $title = shift @intro;    # "EkvoLink: what it is"
my ($summary) = $title =~ /^\S+: (.*?)\.?$/;
print ".TH EKVOLINK 3 \"\" \"EkvoLink $version\" \"EkvoLink C interface\"\n";
print ".SH NAME\n";
print join(', ', map { $_->[1] } grep { $_->[2] =~ /\(/ } @entries), " \\- ", roff($summary), "\n";
print ".SH SYNOPSIS\n.nf\n.B #include <EkvoLink.h>\n.fi\n.PP\n";
print "Link with \\fI\\-lEkvoLink \\-lAutomation\\fP (\\fBpkg\\-config \\-\\-cflags \\-\\-libs ekvolink\\fP,\n";
print "or \\fBfind_package(EkvoLink)\\fP and the target \\fBEkvoLink::EkvoLink\\fP in CMake).\n";
print ".SH DESCRIPTION\n";
print join(".PP\n", map { roff($_) . "\n" } @intro);
my $last = '';
print ".SH FUNCTIONS\n";
for my $e (@entries) {
    my ($g, $name, $decl, $paras) = @$e;
    if ($g ne $last) {
        print ".SS ", roff($g), "\n";
        $last = $g;
    }
    print ".PP\n.nf\n.B ", join("\n.B ", map { roff($_) } split /\n/, $decl), "\n.fi\n";
    print ".RS\n", join(".PP\n", map { roff($_) . "\n" } @$paras), ".RE\n";
}
print ".SH SEE ALSO\n";
print ".BR ekvo (1),\n.BR ekvo\\-sim (1),\n.BR EkvoServer (1)\n";
